/*
 * Checks how error values are told apart by kind and how context added later shows in their text,
 * building each value through FXErrorUtil and querying it back.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/errors.h"

TEST(ErrorValues, SuccessIsNoError)
{
    EXPECT_FALSE(CYvError::Success().IsError());
    EXPECT_EQ(FXErrorUtil::GetEventMessage(CYvError::Success()), 0u);
}

TEST(ErrorValues, KindsAreRecognisedAndSharedByCopies)
{
    CYvError missing = FXErrorUtil::ErrorErrNo(FX_LOCATION, ENOENT, "no such file");
    CYvError copy = missing;
    // Pushed on the copy but looked for in the original, so the two must share state; AsString(2)
    // reaches this text while AsString(1) still gives just the first message.
    copy.Push(FX_LOCATION, "while opening %s", "/x");
    EXPECT_TRUE(missing.IsError());
    EXPECT_TRUE(FXErrorUtil::IsErrNo(missing, ENOENT));
    EXPECT_FALSE(FXErrorUtil::IsWin32(missing, 2));
    EXPECT_NE(missing.AsString(2).find("while opening /x"), std::string::npos);
    EXPECT_EQ(missing.AsString(1), "no such file");

    CYvError newer = FXErrorUtil::ErrorWin32(FX_LOCATION, FXErrorUtil::kWin32Newer, "NEWER");
    EXPECT_TRUE(FXErrorUtil::IsWin32(newer, 774));

    CYvError event = FXErrorUtil::ErrorEventMessage(FX_LOCATION, 0x17000046, "disk full");
    EXPECT_EQ(FXErrorUtil::GetEventMessage(event), 0x17000046u);
}
