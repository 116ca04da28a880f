// The failure record that every conversion state keeps.
#include "core/library_frame.h"

#include <gtest/gtest.h>

#include <string>

namespace orrisk {
namespace {

// Checks how a failure record chooses, formats and shortens its message. The first message at a
// level stays, a later one at the same level is dropped, and a higher level replaces both level
// and text. Messages come from an enum value, looked up in message_text and filled with any
// arguments, or directly from a string.
enum class TestMessage { plain, numbered };

// A printf-style formatter would take the "% p" in the first text for a conversion, so it must be
// stored unformatted.
const char* message_text(TestMessage id) { return id == TestMessage::plain ? "100% plain" : "value %i of %s"; }

TEST(FailureRecord, KeepsTheFirstFailureOfTheHighestLevel) {
  ConversionState state;
  EXPECT_FALSE(state.set_error(kLevelWarning, TestMessage::plain));
  EXPECT_FALSE(state.set_error(kLevelWarning, TestMessage::numbered, 2, "two"));
  EXPECT_EQ(state.error_level, kLevelWarning);
  EXPECT_EQ(state.message, "100% plain");

  // An error after an accepted warning still fails the conversion.
  EXPECT_FALSE(state.set_error(kLevelError, TestMessage::numbered, 3, "three"));
  EXPECT_FALSE(state.set_error(kLevelError, "error opening output stream"));
  EXPECT_EQ(state.error_level, kLevelError);
  EXPECT_EQ(state.message, "value 3 of three");

  state.reset();
  EXPECT_EQ(state.error_level, kLevelNone);
  EXPECT_TRUE(state.message.empty());
}

TEST(FailureRecord, TextWithoutArgumentsIsNeverAFormat) {
  // A forwarded message may hold a '%' from a file name.
  FailureRecord record;
  record.set_error(kLevelError, "could not read %s%n%x.jpg");
  EXPECT_EQ(record.message, "could not read %s%n%x.jpg");
}

TEST(FailureRecord, MessageIsCutAtTheLimit) {
  const std::string long_name(300, 'n');
  FailureRecord formatted;
  // The prefix has 11 characters, so the full text would be 11 + 300 = 311 long before the cut.
  formatted.set_error(kLevelError, TestMessage::numbered, 1, long_name.c_str());
  EXPECT_EQ(formatted.message.size(), static_cast<size_t>(kMessageLimit));
  EXPECT_EQ(formatted.message.substr(0, 11), "value 1 of ");
  FailureRecord plain;
  plain.set_error(kLevelError, long_name.c_str());
  EXPECT_EQ(plain.message, long_name.substr(0, kMessageLimit));
}

}  // namespace
}  // namespace orrisk
