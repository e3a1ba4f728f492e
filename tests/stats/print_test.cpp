#include <gtest/gtest.h>
TEST(Dummy3, X) {}
