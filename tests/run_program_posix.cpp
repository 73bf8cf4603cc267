#include "run_program.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fixtures {

namespace {

// Everything that comes through a pipe until its writers close it; closes it then.
std::string read_all(int fd) {
    std::string text;
    char buffer[65536];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) != 0) {
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    return text;
}

// Sets a limit of the process, soft and hard alike; 0 leaves it as it is.
void set_limit(decltype(RLIMIT_AS) resource, std::uint64_t value) {
    if (value != 0) {
        const auto most = static_cast<rlim_t>(value);
        const rlimit limit{most, most};
        setrlimit(resource, &limit);
    }
}

}  // namespace

bool run_under_wrapper() {
    return std::getenv("ROMTOOLS_TEST_WRAPPER") != nullptr;
}

RunResult run_program(const std::string& program, const std::vector<std::string>& arguments,
                      const RunOptions& options) {
    // A program that ends without reading its input must not take the test down with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    int out[2];
    int err[2];
    int in[2];
    // pipe2 is Linux's (and the newer BSDs'): the pipes must not leak into other children.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> words;
    if (const char* wrapper = std::getenv("ROMTOOLS_TEST_WRAPPER"); wrapper != nullptr) {
        std::istringstream split(wrapper);
        for (std::string word; split >> word;) {
            words.push_back(word);
        }
    }
    const bool wrapped = !words.empty();
    // A wrapper runs the program by its path; the name it sees is then the path too.
    words.push_back(options.argv0.empty() || wrapped ? program : options.argv0);
    words.insert(words.end(), arguments.begin(), arguments.end());
    const std::string executable = wrapped ? words.front() : program;
    std::vector<char*> argv;
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    // What the program appends to a file given as its standard output is what it printed.
    const std::size_t output_kept = length_of(options.output_file);
    const pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        std::signal(SIGPIPE, SIG_DFL);
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        if (!options.directory.empty() && chdir(options.directory.c_str()) != 0) {
            _exit(126);
        }
        if (!options.output_file.empty()) {
            const int fd = open(options.output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) {
                _exit(126);
            }
            close(fd);
        }
        if (options.closed_stream >= 0) {
            close(options.closed_stream);
        }
        set_limit(RLIMIT_AS, options.address_space);
        set_limit(RLIMIT_DATA, options.data_size);
        set_limit(RLIMIT_FSIZE, options.file_size_limit);
        if (options.open_files_limit != 0) {
            // A limit counts descriptor numbers: one the test runner left open to the test
            // (CTest does) would take a place the program is meant to have.
            for (int fd = STDERR_FILENO + 1; fd < 1024; ++fd) {
                close(fd);
            }
        }
        set_limit(RLIMIT_NOFILE, static_cast<std::uint64_t>(options.open_files_limit));
        // 65534 is "nobody" on Debian and most other systems.
        const gid_t extra = static_cast<gid_t>(options.also_in_group);
        if (options.unprivileged && geteuid() == 0 &&
            (setgroups(options.also_in_group >= 0 ? 1 : 0, &extra) != 0 || setgid(65534) != 0 ||
             setuid(65534) != 0)) {
            _exit(126);
        }
        for (const std::string& entry : options.environment) {
            putenv(const_cast<char*>(entry.c_str()));
        }
        if (options.empty_argv) {
            argv.assign(1, nullptr);
        }
        execvp(executable.c_str(), argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    close(in[0]);
    // Feed standard input from another thread, so that neither pipe can fill and stall.
    std::thread feeder([fd = in[1], input = options.input] {
        std::size_t done = 0;
        while (done < input.size()) {
            const ssize_t n = write(fd, input.data() + done, input.size() - done);
            if (n <= 0 && errno != EINTR) {
                break;
            }
            done += n > 0 ? static_cast<std::size_t>(n) : 0;
        }
        close(fd);
    });
    RunResult result;
    std::thread error_reader([fd = err[0], &result] { result.errors = read_all(fd); });
    if (options.reader_leaves) {
        close(out[0]);
    } else {
        result.output = read_all(out[0]);
    }
    feeder.join();
    error_reader.join();
    const int status = reap(child);
    // Under a wrapper the program saw its path as its name: show it as the name asked for.
    if (wrapped && !options.argv0.empty()) {
        for (std::size_t at; (at = result.output.find(program)) != std::string::npos;) {
            result.output.replace(at, program.size(), options.argv0);
        }
    }
    if (!options.output_file.empty()) {
        result.output = appended_text(options.output_file, output_kept);
    }
    result.status = status;
    return result;
}

Running start_program(const std::string& program, const std::string& argv0,
                      const std::vector<std::string>& arguments) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> words = {argv0};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    Running running;
    const int spawned =
        posix_spawn(&running.pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        throw std::runtime_error("cannot start " + program);
    }
    running.output = out[0];
    return running;
}

bool wait_for_output(Running& running, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (running.seen.find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{running.output, POLLIN, 0};
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char buffer[4096];
        const ssize_t got = read(running.output, buffer, sizeof buffer);
        if (got <= 0) {
            return false;
        }
        running.seen.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

int finish_program(Running& running) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = -1;
    while ((status = reap(running.pid, WNOHANG)) < 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (status < 0) {
        kill(running.pid, SIGKILL);
        reap(running.pid);
    }
    close(running.output);
    running.output = -1;
    return status;
}

int reap(int pid, int options) {
    int status = 0;
    pid_t ended = 0;
    while ((ended = waitpid(pid, &status, options)) < 0 && errno == EINTR) {
    }
    if (ended == 0) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace fixtures
