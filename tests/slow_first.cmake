# Read by CTest after the discovered tests are added: the rows that wait out the recorder's long
# timeouts or write gibibytes start first, longest first, so that the other tests run beside
# them rather than after them. A name a build does not have (no serial line on Windows) is passed over.
set(cost 1000)
foreach(name IN ITEMS
    "Blokrec/RecorderLineCase.RunsAsItsRowSays/NoSenderWithinTheWait"
    "Hardening/EndToEndCase.RunsAsItsRowSays/BrontalJustUnderFourGibibytes"
    "Hardening/EndToEndCase.RunsAsItsRowSays/QuendrellJustUnderFourGibibytes"
    "Blokrec/RecorderLineCase.RunsAsItsRowSays/SilentSenderIsAskedAgainAfterTenSeconds"
    "Blokrec/RecorderLineCase.RunsAsItsRowSays/TooManyErrorsCancel"
    "Hardening/EndToEndCase.RunsAsItsRowSays/BrontalUnpackedGibibyte")
  set_tests_properties("${name}" PROPERTIES COST ${cost})
  math(EXPR cost "${cost} - 1")
endforeach()
