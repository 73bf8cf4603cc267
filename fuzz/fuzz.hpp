// What the fuzz targets need: a way to fail, quiet standard output and a scratch folder.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

// Ends the run as a finding when `holds` is false.
inline void require(bool holds) {
    if (!holds) {
        std::abort();
    }
}

// Sends what the code under test prints ("Unpacking data...", progress lines) to the null
// device: it is no finding.
inline void quiet_standard_output() {
    const int null = open("/dev/null", O_WRONLY);
    require(null >= 0 && dup2(null, STDOUT_FILENO) == STDOUT_FILENO);
    close(null);
}

// A fresh folder of this process's own under /tmp, named after the target.
inline std::string scratch_folder(const std::string& target) {
    std::string name = "/tmp/romtools-" + target + "-XXXXXX";
    require(mkdtemp(name.data()) != nullptr);
    return name;
}
