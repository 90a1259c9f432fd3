// JSON encoding and request decoding, time stamps, and the configuration file
// text.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "home/paths.h"
#include "setup/config.h"
#include "testutil.h"
#include "util/json.h"
#include "util/timestamp.h"

namespace corvane {
namespace {

using testutil::ScopedEnv;

// ---- encoding ------------------------------------------------------------------

TEST(JsonEncode, CompactOneValueWithHtmlCharactersEscaped) {
  struct Case {
    const char* name;
    json::Value value;
    std::string want;
  };
  json::Value record = json::Value::object();
  record["zeta"] = 1;  // record keys keep their field order, not sorted
  record["alpha"] = "a";
  // A braced list of key and value pairs becomes an object here, and b stays ahead of a as
  // written.
  record["nested"] = {{"b", true}, {"a", nullptr}};
  // Encode ends its text with a newline. A raw string would keep \n as two characters, so that
  // newline stands in an ordinary literal after it.
  const std::vector<Case> cases = {
      {"record order", record,
       R"({"zeta":1,"alpha":"a","nested":{"b":true,"a":null}})"
       "\n"},
      {"html characters", json::Value{{"k<>&", "<script>&amp;</script>"}},
       R"({"k\u003c\u003e\u0026":"\u003cscript\u003e\u0026amp;\u003c/script\u003e"})"
       "\n"},
      {"line separators", json::Value("a\u2028b\u2029c"), "\"a\\u2028b\\u2029c\"\n"},
      {"control and quote", json::Value("q\"\\\n\t\x01"), "\"q\\\"\\\\\\n\\t\\u0001\"\n"},
      {"non-ascii kept", json::Value("\xC3\xA9\xE2\x9C\x93"), "\"\xC3\xA9\xE2\x9C\x93\"\n"},
      {"empty object", json::Value::object(), "{}\n"},
      {"negative int64", json::Value(INT64_MIN), "-9223372036854775808\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::Encode(c.value), c.want) << c.name;
}

// ---- decoding --------------------------------------------------------------------

// A request record with one field of each kind that requests use.
struct Probe {
  // Neither default equals the zero record, so a Probe that was only default constructed cannot
  // pass for a decoded body with absent fields.
  std::string ip = "unset";
  int64_t port = -7;
};

// Parses the first value, wraps it in a field reader, then reads the two fields; the first stage
// to fail gives the error that is returned.
Result<Probe> DecodeProbe(std::string_view body) {
  auto v = json::DecodeFirst(body);
  if (!v.ok()) return v.error();
  auto r = json::FieldReader::Of(v.value());
  if (!r.ok()) return r.error();
  // These braces override the member defaults. A field that is absent or null leaves its value
  // here untouched, which is why {} decodes to "" and 0.
  Probe p{"", 0};  // the zero record
  // Both reads run, left to right, before the loop looks at the first status. If both fail, the
  // error for ip is the one returned.
  for (Status st : {r->String("ip", &p.ip), r->Int64("port", &p.port)}) {
    if (!st.ok()) return st.error();
  }
  return p;
}

TEST(JsonDecode, AcceptedBodies) {
  struct Case {
    std::string body;
    std::string ip;
    int64_t port;
  };
  // Keys match without regard to case, but an exact match wins: with both iP and ip present, ip
  // gives "exact". The two long numbers are the ends of the int64 range and must arrive unchanged.
  const std::vector<Case> cases = {
      {R"({"ip":"1.2.3.4","port":80})", "1.2.3.4", 80},
      {R"({"IP":"upper","Port":81})", "upper", 81},
      {R"({"iP":"fold","ip":"exact"})", "exact", 0},  // exact match preferred
      {R"({"ip":"x","unknown":[1,{"a":2}],"other":null})", "x", 0},
      {R"({"ip":null,"port":null})", "", 0},
      {"null", "", 0},
      {"  {\"ip\":\"ws\"}  ", "ws", 0},
      {R"({"ip":"first"} {"ip":"second"})", "first", 0},  // only the first value
      {R"({"ip":"first"} trailing garbage)", "first", 0},
      {R"({"port":-3})", "", -3},
      {R"({"port":9223372036854775807})", "", INT64_MAX},
      {R"({"port":-9223372036854775808})", "", INT64_MIN},
      {R"({"ip":"\u00e9\n"})", "\xC3\xA9\n", 0},
      {"{}", "", 0},
  };
  for (const auto& c : cases) {
    auto p = DecodeProbe(c.body);
    // Stops the test at the first refused body, because the checks below read through p and need a
    // value there.
    ASSERT_TRUE(p.ok()) << c.body << ": " << p.message();
    EXPECT_EQ(p->ip, c.ip) << c.body;
    EXPECT_EQ(p->port, c.port) << c.body;
  }
}

TEST(JsonDecode, RefusedBodies) {
  // Only the refusal is checked, not which stage of DecodeProbe gave it. Numbers are judged by
  // spelling as well as value: 1.0 and 1e2 are whole but refused. 9223372036854775808 is one above
  // INT64_MAX yet fits uint64, so it catches a reader that converts from unsigned without a range
  // check.
  for (const char* body : {
           "",                                  // empty
           "   ",                               // nothing but blanks
           "{",                                 // malformed
           R"({"ip":"x",})",                    // malformed
           "[]",                                // not an object
           R"("text")",                         // not an object
           "42",                                // not an object
           R"({"ip":5})",                       // wrong type for a string
           R"({"ip":{"a":1}})",                 // wrong type for a string
           R"({"port":"5"})",                   // wrong type for an integer
           R"({"port":true})",                  // wrong type for an integer
           R"({"port":1.5})",                   // fraction
           R"({"port":1.0})",                   // fraction, even if whole
           R"({"port":1e2})",                   // exponent
           R"({"port":9223372036854775808})",   // above int64
           R"({"port":-9223372036854775809})",  // below int64
           R"({"port":18446744073709551616})",  // above uint64
       }) {
    auto p = DecodeProbe(body);
    EXPECT_FALSE(p.ok()) << "accepted: " << body;
  }
}

// ---- time stamps ---------------------------------------------------------------------

TEST(Timestamp, Rfc3339InTheLocalZone) {
  using namespace std::chrono;
  const auto base = system_clock::time_point(seconds(1763206300));    // 2025-11-15T11:31:40Z
  // Exactly 123 days before base, so the time of day in UTC is the same and only Berlin's summer
  // offset differs.
  const auto summer = system_clock::time_point(seconds(1752579100));  // 2025-07-15T11:31:40Z
  struct Case {
    const char* tz;
    system_clock::time_point tp;
    std::string nano, whole;
  };
  // The fraction loses its trailing zeros (120000000 ns gives .12) and disappears when it is zero.
  // The whole form cuts rather than rounds: 999999999 ns still reads 40 seconds. One nanosecond
  // before the epoch must round down to 23:59:59 of the previous day. POSIX zone strings count
  // westward, so EST5 is -05:00 and IST-5:30 is +05:30.
  const std::vector<Case> cases = {
      {"UTC", base, "2025-11-15T11:31:40Z", "2025-11-15T11:31:40Z"},
      {"UTC", base + nanoseconds(120000000), "2025-11-15T11:31:40.12Z", "2025-11-15T11:31:40Z"},
      {"UTC", base + nanoseconds(1), "2025-11-15T11:31:40.000000001Z", "2025-11-15T11:31:40Z"},
      {"UTC", base + nanoseconds(999999999), "2025-11-15T11:31:40.999999999Z",
       "2025-11-15T11:31:40Z"},
      {"UTC", system_clock::time_point(nanoseconds(-1)), "1969-12-31T23:59:59.999999999Z",
       "1969-12-31T23:59:59Z"},
      {"Europe/Berlin", base, "2025-11-15T12:31:40+01:00", "2025-11-15T12:31:40+01:00"},
      {"Europe/Berlin", summer + microseconds(5), "2025-07-15T13:31:40.000005+02:00",
       "2025-07-15T13:31:40+02:00"},
      {"EST5", base, "2025-11-15T06:31:40-05:00", "2025-11-15T06:31:40-05:00"},
      {"IST-5:30", base, "2025-11-15T17:01:40+05:30", "2025-11-15T17:01:40+05:30"},
  };
  for (const auto& c : cases) {
    // TZ has to be set before the time stamp is made and stay set through both formatting calls.
    ScopedEnv tz("TZ", c.tz);
    Timestamp t = Timestamp::FromTimePoint(c.tp);
    EXPECT_EQ(t.RFC3339Nano(), c.nano) << c.tz;
    EXPECT_EQ(t.RFC3339(), c.whole) << c.tz;
  }
}

// A bare number counts seconds, and zero is refused like malformed text. Nine digits pass even as
// days, while ten digits fail even as seconds. The int64_t in the expected value matters:
// 999999999 * 86400 would overflow a 32-bit int.
TEST(Duration, CountAndUnit) {
  using std::chrono::seconds;
  struct {
    const char* text;
    std::optional<seconds> want;
  } cases[] = {
      {"90s", seconds(90)},         {"10m", seconds(600)},
      {"2h", seconds(7200)},        {"1d", seconds(86400)},
      {"600", seconds(600)},        {"366d", seconds(366 * 86400)},
      {"", std::nullopt},           {"0m", std::nullopt},
      {"m", std::nullopt},          {"-5m", std::nullopt},
      {"1.5h", std::nullopt},       {"10 m", std::nullopt},
      {"10M", std::nullopt},        {"999999999d", seconds(int64_t{999999999} * 86400)},
      {"9999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDuration(c.text), c.want) << c.text;
}

TEST(Timestamp, ZeroInstantIsYearOneUtcInAnyZone) {
  // A zone other than UTC shows that the zero instant ignores the local offset. The stack record
  // prints this same text for a completion time that is not set yet.
  ScopedEnv tz("TZ", "Europe/Berlin");
  Timestamp zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.RFC3339Nano(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.RFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(Timestamp::Now().IsZero());
}

// ---- configuration file -----------------------------------------------------------------

TEST(ConfigJson, ExactFileTextForAHomeWithAmpersand) {
  const std::string home = "/home/a&b";
  const std::string venv = JoinPath({home, ".corvane/venv/flowerai-env"});
  setup::Config c = setup::DefaultConfig("corvane");
  c.SetVenv("flowerai", venv, JoinPath({venv, "bin", "python"}),
            JoinPath({venv, "bin", "activate"}));
  auto text = c.ToJSON();
  ASSERT_TRUE(text.ok()) << text.message();
  EXPECT_EQ(text.value(),
            "{\n"
            "  \"version\": \"1.0.0\",\n"
            "  \"project_name\": \"corvane\",\n"
            "  \"settings\": {\n"
            "    \"environment\": \"development\"\n"
            "  },\n"
            "  \"venv\": {\n"
            "    \"name\": \"flowerai\",\n"
            "    \"path\": \"/home/a\\u0026b/.corvane/venv/flowerai-env\",\n"
            "    \"python_path\": \"/home/a\\u0026b/.corvane/venv/flowerai-env/bin/python\",\n"
            "    \"activate\": \"/home/a\\u0026b/.corvane/venv/flowerai-env/bin/activate\"\n"
            "  }\n"
            "}");
}

TEST(ConfigJson, NoVenvSectionAndEmptyOrSortedSettings) {
  setup::Config c = setup::DefaultConfig("p<1>");
  // Drops the default environment entry, so that the empty section is seen to print as {} on one
  // line.
  c.Settings.clear();
  auto empty = c.ToJSON();
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value(),
            "{\n  \"version\": \"1.0.0\",\n  \"project_name\": \"p\\u003c1\\u003e\",\n"
            "  \"settings\": {}\n}");

  // Given out of order on purpose: the keys must come out as aa, mm, zz.
  c.Settings = {{"zz", "1"}, {"aa", "\u2028"}, {"mm", "2"}};
  auto sorted = c.ToJSON();
  ASSERT_TRUE(sorted.ok());
  // The searched text runs on to the closing brace of the whole object, so it also shows that no
  // venv section follows the settings.
  EXPECT_NE(sorted.value().find("  \"settings\": {\n    \"aa\": \"\\u2028\",\n    \"mm\": \"2\",\n"
                                "    \"zz\": \"1\"\n  }\n}"),
            std::string::npos)
      << sorted.value();
}

}  // namespace
}  // namespace corvane
