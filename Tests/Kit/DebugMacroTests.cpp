// The DEBUG, ASSERT and ASSERT_EFI_ERROR conventions of DebugLib.h: what
// is evaluated when, and the texts reported.

// The macros under test are written as firmware code writes them: the
// text of an ASSERT expression is the assertion's description, so its
// spacing is part of what is tested.
// clang-format off

#include <gtest/gtest.h>

#include <string>

#include "Tests/Kit/KitTestSupport.h"

extern "C" {
#include <Uefi.h>
#include <Library/DebugLib.h>
}

namespace {

// Runs the macros against the recording debug library and reads back what they evaluated and
// reported. A failed ASSERT is only recorded there, so the test carries on after it and can
// inspect the entry. Tests steer the macros through the flags in kittest::Debug() before using
// them. That state is shared by the whole process, which is why the fixture resets it both before
// and after a test.
class DebugMacroTest : public ::testing::Test {
 protected:
  void SetUp() override { kittest::ResetAll(); }
  void TearDown() override { kittest::ResetAll(); }
};

TEST_F(DebugMacroTest, AssertFalseReportsTheExpandedText) {
  // The ASSERT must stay on the very next line, because the macro reports the line it stands on.
  int line = __LINE__ + 1;
  ASSERT (FALSE);
  // The fatal ASSERT_EQ stops the test before element 0 of an empty vector is read.
  ASSERT_EQ(kittest::Debug().assertions.size(), 1u);
  // FALSE is itself a macro and is expanded before it is turned into text, so its body is reported
  // and not its name.
  EXPECT_EQ(kittest::Debug().assertions[0].description, "((BOOLEAN)(0==1))");
  EXPECT_EQ(kittest::Debug().assertions[0].file, __FILE__);
  EXPECT_EQ(kittest::Debug().assertions[0].line, static_cast<UINTN>(line));
}

TEST_F(DebugMacroTest, AssertReportsTheTextAsWritten) {
  VOID *Config = nullptr;
  ASSERT (Config != ((void *) 0));
  ASSERT_EQ(kittest::Debug().assertions.size(), 1u);
  EXPECT_EQ(kittest::Debug().assertions[0].description, "Config != ((void *) 0)");
}

TEST_F(DebugMacroTest, AssertEvaluatesOnlyWhenEnabled) {
  int evaluations = 0;
  kittest::Debug().assertEnabled = false;
  // Were this evaluated, the counter would become 1 and the condition false, so both checks below
  // would fail.
  ASSERT (++evaluations == 0);
  EXPECT_EQ(evaluations, 0);
  EXPECT_TRUE(kittest::Debug().assertions.empty());

  kittest::Debug().assertEnabled = true;
  ASSERT (++evaluations == 1);
  EXPECT_EQ(evaluations, 1);
  EXPECT_TRUE(kittest::Debug().assertions.empty());
}

TEST_F(DebugMacroTest, DebugEvaluatesArgumentsOnlyWhenPrinted) {
  int evaluations = 0;
  kittest::Debug().printEnabled = false;
  DEBUG ((DEBUG_INFO, "%d\n", ++evaluations));
  EXPECT_EQ(evaluations, 0);

  kittest::Debug().printEnabled = true;
  // Printing stays on as a whole, but DEBUG_INFO shares no bit with this mask, so the level check
  // alone has to keep the argument from being evaluated.
  kittest::Debug().printLevelMask = DEBUG_ERROR;
  DEBUG ((DEBUG_INFO, "%d\n", ++evaluations));
  EXPECT_EQ(evaluations, 0);
  EXPECT_TRUE(kittest::Debug().messages.empty());

  DEBUG ((DEBUG_ERROR, "%d\n", ++evaluations));
  EXPECT_EQ(evaluations, 1);
  ASSERT_EQ(kittest::Debug().messages.size(), 1u);
  EXPECT_EQ(kittest::Debug().messages[0].level, static_cast<UINTN>(DEBUG_ERROR));
  EXPECT_EQ(kittest::Debug().messages[0].format, "%d\n");
  // The double reads the argument as 64 bits although an int was passed, so only the low half is
  // compared.
  EXPECT_EQ(static_cast<int>(kittest::Debug().messages[0].firstArgument), 1);

  DEBUG ((DEBUG_ERROR, "no arguments\n"));
  EXPECT_EQ(kittest::Debug().messages.size(), 2u);
}

TEST_F(DebugMacroTest, AssertEfiErrorPrintsThenAsserts) {
  // The variable's name matters: it appears in both texts expected below.
  EFI_STATUS Status = EFI_NOT_FOUND;
  int line = __LINE__ + 1;
  ASSERT_EFI_ERROR (Status);

  ASSERT_EQ(kittest::Debug().messages.size(), 1u);
  EXPECT_EQ(kittest::Debug().messages[0].level, 0x80000000u);
  EXPECT_EQ(kittest::Debug().messages[0].format, "\nASSERT_EFI_ERROR (Status = %r)\n");
  EXPECT_EQ(kittest::Debug().messages[0].firstArgument, EFI_NOT_FOUND);
  ASSERT_EQ(kittest::Debug().assertions.size(), 1u);
  EXPECT_EQ(kittest::Debug().assertions[0].description, "!EFI_ERROR (Status)");
  EXPECT_EQ(kittest::Debug().assertions[0].line, static_cast<UINTN>(line));
}

TEST_F(DebugMacroTest, AssertEfiErrorIgnoresSuccessAndWarnings) {
  // EFI_ERROR looks at the top bit of the status, which warnings leave clear, so they pass like
  // success.
  EFI_STATUS statuses[] = {EFI_SUCCESS, EFI_WARN_BUFFER_TOO_SMALL, EFI_WARN_STALE_DATA};
  for (EFI_STATUS Status : statuses) {
    ASSERT_EFI_ERROR (Status);
  }
  EXPECT_TRUE(kittest::Debug().assertions.empty());
  EXPECT_TRUE(kittest::Debug().messages.empty());
}

TEST_F(DebugMacroTest, AssertEfiErrorWithAssertionsDisabledDoesNothing) {
  // printEnabled is still true here, so the missing message shows that the print depends on the
  // assertion switch as well.
  kittest::Debug().assertEnabled = false;
  EFI_STATUS Status = EFI_DEVICE_ERROR;
  ASSERT_EFI_ERROR (Status);
  EXPECT_TRUE(kittest::Debug().assertions.empty());
  EXPECT_TRUE(kittest::Debug().messages.empty());
}

}  // namespace
// clang-format on
