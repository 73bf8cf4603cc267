# Builds the native programs that the web tests compare with: the release preset of this
# source tree. Run with -DSOURCE=<the source tree>.
execute_process(COMMAND ${CMAKE_COMMAND} --preset release WORKING_DIRECTORY ${SOURCE}
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} --build --preset release --target blokjoin
                        brontal-romtest quendrell-romtest make-samples
                WORKING_DIRECTORY ${SOURCE} COMMAND_ERROR_IS_FATAL ANY)
