#include "link/Tracer.hpp"
#include <gtest/gtest.h>
TEST(Tracer, Placeholder) { SUCCEED(); }
