/*
 * Builds against the core library and formats 1536 bytes as 1.5 KB.
 */
#include "core/text.h"
#include <gtest/gtest.h>
TEST(Smoke, Builds) { EXPECT_EQ(norv::core::formatBytes(1536), QStringLiteral("1.5 KB")); }
