// Every test fixture at once, for the tests that span the whole system: end-to-end, fuzz,
// sample and benchmark code. Unit tests include only what their level needs.
#pragma once

#include "capture_fixtures.hpp"
#include "files.hpp"
#include "image_fixtures.hpp"
