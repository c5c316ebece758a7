// Array entries in the store: their types kept against peers, the empty array that takes the entry's
// array type, their size in the table; and the writes the host makes for a lost console.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Support.h"

namespace quendle {
namespace {

using testing::TestInstance;

TEST(Arrays, PeersKeepAnArrayEntrysTypeAndAnEmptyArrayTakesIt) {
  TestInstance instance;
  instance->GetEntry("/t/axes").SetValue(Value::MakeDoubleArray({0.5}), true);
  instance->GetEntry("/t/buttons").SetValue(Value::MakeBooleanArray({true}), true);
  instance->GetEntry("/t/scalar").ForceSetDouble(1);
  const struct {
    const char* name;
    std::shared_ptr<Value> value;
    PeerWriteOptions options;
    const char* refusal;  // empty: accepted
    QX_Type stored;
  } cases[] = {
      {"/t/axes", Value::MakeDoubleArray({-1, 1}), {}, "", QX_DOUBLE_ARRAY},
      {"/t/axes", Value::MakeBooleanArray({true}), {}, "/t/axes is a double[]; send an array of numbers", QX_DOUBLE_ARRAY},
      {"/t/axes", Value::MakeDouble(1), {}, "/t/axes is a double[]; send an array of numbers", QX_DOUBLE_ARRAY},
      {"/t/buttons", Value::MakeStringArray({"x"}), {}, "/t/buttons is a boolean[]; send an array of true and false",
       QX_BOOLEAN_ARRAY},
      // The wire's [] is an empty double[]: it keeps what the entry holds.
      {"/t/buttons", Value::MakeDoubleArray({}), {}, "", QX_BOOLEAN_ARRAY},
      {"/t/buttons", Value::MakeDoubleArray({}), {.retype = true}, "", QX_BOOLEAN_ARRAY},
      {"/t/scalar", Value::MakeDoubleArray({}), {}, "/t/scalar is a double; send a number", QX_DOUBLE},
      {"/t/scalar", Value::MakeDoubleArray({}), {.retype = true},
       "/t/scalar is a double, and an empty array has no element type; send at least one element", QX_DOUBLE},
      {"/t/new", Value::MakeStringArray({}), {},
       "/t/new has no value yet, and an empty array has no element type; send at least one element", QX_UNASSIGNED},
      {"/t/scalar", Value::MakeStringArray({"a", "b"}), {.retype = true}, "", QX_STRING_ARRAY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + TypeName(c.value->type()));
    const PeerWriteResult result = PeerWrite(*instance, c.name, c.value, c.options);
    EXPECT_EQ(result.message, c.refusal);
    EXPECT_EQ(instance->GetEntry(c.name).GetType(), c.stored);
  }
  EXPECT_EQ(instance->GetEntry("/t/buttons").GetValue()->ArraySize(), 0u);
  // The host may give a new entry an empty array of the type it means.
  EXPECT_TRUE(PeerWrite(*instance, "/t/host", Value::MakeBooleanArray({}), {.fromHost = true}).ok());
  EXPECT_EQ(instance->GetEntry("/t/host").GetType(), QX_BOOLEAN_ARRAY);
}

TEST(Arrays, CountEightBytesAnElementTowardTheTablesSize) {
  TestInstance instance(QuendleInstance::Settings{.flushPeriod = std::chrono::milliseconds(0), .maxTableBytes = 100});
  // "/a" is 2 bytes: 12 doubles (96) fit, 13 do not; growing in place is counted the same way.
  EXPECT_TRUE(PeerWrite(*instance, "/a", Value::MakeDoubleArray(std::vector<double>(12))).ok());
  EXPECT_EQ(PeerWrite(*instance, "/a", Value::MakeDoubleArray(std::vector<double>(13))).status,
            PeerWriteStatus::kTableFull);
  EXPECT_TRUE(PeerWrite(*instance, "/a", Value::MakeDoubleArray({1})).ok());
  EXPECT_EQ(PeerWrite(*instance, "/b", Value::MakeStringArray(std::vector<std::string>(12))).status,
            PeerWriteStatus::kTableFull);
}

TEST(ConsoleLossWrites, AreKeptInOrderOneANameAndCheckedWhole) {
  TestInstance instance;
  EXPECT_TRUE(GetConsoleLossWrites(*instance).empty());
  AddConsoleLossWrites(*instance, {{"/j/0/axes", Value::MakeDoubleArray({})}, {"/j/0/buttons", Value::MakeBooleanArray({})}});
  AddConsoleLossWrites(*instance, {{"/j/1/axes", Value::MakeDoubleArray({})}, {"/j/0/axes", Value::MakeDoubleArray({0})}});
  EXPECT_THROW(AddConsoleLossWrites(*instance, {{"/j/2/axes", Value::MakeDoubleArray({})}, {"", Value::MakeDouble(0)}}),
               std::invalid_argument);
  EXPECT_THROW(AddConsoleLossWrites(*instance, {{"/j/2/axes", nullptr}}), std::invalid_argument);
  const std::vector<EntryWrite> writes = GetConsoleLossWrites(*instance);
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0].name, "/j/0/axes");
  EXPECT_EQ(*writes[0].value, *Value::MakeDoubleArray({0}));  // replaced where it stood
  EXPECT_EQ(writes[1].name, "/j/0/buttons");
  EXPECT_EQ(writes[2].name, "/j/1/axes");
  EXPECT_THROW(AddConsoleLossWrites(QuendleInstance(), {}), std::invalid_argument);
}

}  // namespace
}  // namespace quendle
