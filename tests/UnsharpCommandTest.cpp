#include <gtest/gtest.h>
TEST(Unsharp, Placeholder) {}
