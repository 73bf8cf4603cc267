// Rows of kernels for one test body that every implementation of a function must pass: each
// kernel by name, with whether this processor can run it. A kernel the processor lacks shows as
// a skipped row, so the names are the same on every machine of a build.
#pragma once

#include <cstddef>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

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

// Every row of a function: its reference first, then the kernels held to it.
template <typename Function, std::size_t N>
std::vector<Kernel<Function>> every_kernel(const Kernel<Function>& reference,
                                           const Kernel<Function> (&held)[N]) {
    std::vector<Kernel<Function>> all = {reference};
    all.insert(all.end(), std::begin(held), std::end(held));
    return all;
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
