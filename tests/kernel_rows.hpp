// Rows of kernels for one test body that every implementation of a function must pass: each
// kernel by name, with whether this processor can run it. A kernel the processor lacks shows as
// a skipped row, so the names are the same on every machine of a build.
#pragma once

#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace fixtures {

template <typename Function>
struct Kernel {
    const char* name;
    Function* run;
    bool (*runs_here)();
    friend void PrintTo(const Kernel& kernel, std::ostream* os) { *os << kernel.name; }
};

inline bool runs_everywhere() {
    return true;
}

// The test name of a row: the kernel's name.
template <typename Function>
std::string kernel_name(const testing::TestParamInfo<Kernel<Function>>& row) {
    return row.param.name;
}

// A test body over kernels; a row whose kernel this processor lacks is skipped.
template <typename Function>
class KernelTest : public testing::TestWithParam<Kernel<Function>> {
  protected:
    void SetUp() override {
        if (!this->GetParam().runs_here()) {
            GTEST_SKIP() << "this processor lacks the instructions of " << this->GetParam().name;
        }
    }
    const Kernel<Function>& kernel() const { return this->GetParam(); }
};

}  // namespace fixtures
