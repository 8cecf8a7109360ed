/*
 * Pins down how loosely typed JSON values are read as text, flag, integer, float or plain number,
 * and checks two small helpers for argument names and files. One shared object holds a value of
 * each awkward form, and a table gives the expected answer of five accessors for each key, so a
 * change in one conversion shows up beside the others. Nothing here fails with an error: a value
 * that does not convert reads as empty, false or zero, with found telling a miss from a real zero
 * where it is offered.
 */
#include "desk/shell/loose_map.h"

#include <gtest/gtest.h>

#include "desk/tests/scratch_dir.h"

namespace kelo::desk {
namespace {

const json::Value kMap = json::Value::parse(R"({
  "int": 4, "float": 4.9, "neg": -4.9, "half": 1.5, "big": 1e300, "t": true, "f": false,
  "txtInt": " 7 ", "txtFloat": "2.5", "txtTrue": "TRUE", "txtJunk": "7x", "blank": "  ",
  "nul": null, "obj": {"a": 1}, "huge": 18446744073709551615
})");

TEST(LooseMap, EachAccessorReadsTheLooseForms) {
  struct Row {
    const char* key;
    std::string str;
    bool boolean;
    Found<int64_t> integer;
    Found<double> real;
    double num;
  };
  // Numbers are cut toward zero, so -4.9 reads as -4, while 1e300 and 18446744073709551615 exceed
  // int64_t and count as not found. Text must be whole: "2.5" is no integer. Only mapNum ignores
  // numeric text, giving 0 for " 7 " where mapInt gives 7.
  const Row rows[] = {
      {"int", "4", false, {4, true}, {4, true}, 4},
      {"float", "4.9", false, {4, true}, {4.9, true}, 4.9},
      {"neg", "-4.9", false, {-4, true}, {-4.9, true}, -4.9},
      {"half", "1.5", false, {1, true}, {1.5, true}, 1.5},
      {"big", "1e+300", false, {0, false}, {1e300, true}, 1e300},
      {"t", "true", true, {0, false}, {0, false}, 0},
      {"f", "false", false, {0, false}, {0, false}, 0},
      {"txtInt", "7", false, {7, true}, {7, true}, 0},
      {"txtFloat", "2.5", false, {0, false}, {2.5, true}, 0},
      {"txtTrue", "TRUE", true, {0, false}, {0, false}, 0},
      {"txtJunk", "7x", false, {0, false}, {0, false}, 0},
      {"blank", "", false, {0, false}, {0, false}, 0},
      {"nul", "", false, {0, false}, {0, false}, 0},
      {"absent", "", false, {0, false}, {0, false}, 0},
      {"obj", R"({"a":1})", false, {0, false}, {0, false}, 0},
      {"huge", "18446744073709551615", false, {0, false}, {1.8446744073709552e19, true}, 1.8446744073709552e19},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.key);
    EXPECT_EQ(mapStr(kMap, r.key), r.str);
    EXPECT_EQ(mapBool(kMap, r.key), r.boolean);
    auto i = mapInt(kMap, r.key);
    // Value and flag are compared together, so a miss must also carry 0.
    EXPECT_EQ(std::pair(i.value, i.found), std::pair(r.integer.value, r.integer.found));
    auto f = mapFloat(kMap, r.key);
    EXPECT_EQ(std::pair(f.value, f.found), std::pair(r.real.value, r.real.found));
    EXPECT_EQ(mapNum(kMap, r.key), r.num);
  }
  // Not an object at all: every key is absent.
  EXPECT_EQ(mapStr(json::Value::array({1}), "0"), "");
  EXPECT_FALSE(mapInt(json::Value("3"), "x").found);
}

TEST(LooseMap, KebabArgAndFileExists) {
  EXPECT_EQ(kebabArg("itemMin"), "item-min");
  EXPECT_EQ(kebabArg("keywordTarget"), "keyword-target");
  // A leading capital is lowered without a dash before it.
  EXPECT_EQ(kebabArg("Scope"), "scope");
  EXPECT_EQ(kebabArg("restEvery"), "rest-every");
  testing::ScratchDir dir;
  ASSERT_TRUE(dir.write("f", "x").ok());
  EXPECT_TRUE(fileExists(dir / "f"));
  EXPECT_FALSE(fileExists(dir.path()));
  EXPECT_FALSE(fileExists(dir / "missing"));
  EXPECT_FALSE(fileExists(""));
}

}  // namespace
}  // namespace kelo::desk
