#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <iterator>
#include <span>
#include <random>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "base/json/scanner.hpp"

namespace base::json {
namespace {

// The scanner must agree with the reader on every text, and on failure report the reader's fault.
void expect_agrees(const std::string& text, std::size_t max_depth = 127) {
  ParseOptions options;
  options.max_depth = max_depth;
  Scanner scanner(options);
  auto parsed = parse(text, options);
  auto scanned = scanner.scan(text);
  ASSERT_EQ(scanned.has_value(), parsed.has_value())
      << "text: " << ::testing::PrintToString(text) << (parsed ? "" : " reader: " + parsed.error().message);
  if (!parsed) {
    EXPECT_EQ(scanned.error().message, parsed.error().message);
    EXPECT_EQ(scanned.error().line, parsed.error().line);
    EXPECT_EQ(scanned.error().column, parsed.error().column);
  } else {
    EXPECT_EQ(scanner.top().kind, parsed->kind()) << text;
  }
  // Recording nested members changes nothing of what is accepted.
  Scanner deep(options, 3);
  EXPECT_EQ(deep.accepts(text), parsed.has_value()) << text;
}

std::string nested(std::size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

std::string nested_objects(std::size_t depth) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += "{\"a\":";
  s += "1";
  s += std::string(depth, '}');
  return s;
}

TEST(JsonScanner, AgreesWithTheReaderOnATable) {
  const std::vector<std::string> cases = {
      // Accepted.
      "1", "-0", "0.5", "1e5", "1E+5", "1e-5", "-12.5e-3", "12345678901234567890123", "true", "false", "null",
      "\"\"", "\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\"", "\"\\u0041\\u00e9\\ud83d\\ude00\"", "[]", "{}", " \t\r\n[ 1 , 2 ]\n",
      R"({"a":{"b":[1,{"c":null}]},"d":"x"})", "\"\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80\x7f\"", "1e400", "-1e-400",
      "0e0", "[1,[2,[3]],{\"\":{}}]", R"({"a":1,"a":2})", "1e0000000000000000000000007",
      // Refused.
      "", " ", "01", "-", "-a", "+1", ".5", "1.", "1.e5", "1e", "1e+", "0x10", "NaN", "Infinity", "tru", "nul",
      "truex", "[1,]", "[,1]", "{\"a\":1,}", "{,}", "{\"a\" 1}", "{\"a\":}", "{1:2}", "{'a':1}", "[1 2]", "\"abc",
      "\"a\nb\"", "\"a\tb\"", std::string("\"a\0b\"", 5), "\"\\x\"", "\"\\u12\"", "\"\\u12g4\"", "\"\\ud800\"",
      "\"\\ud800x\"", "\"\\ud800\\n\"", "\"\\ud800\\u0041\"", "\"\\udc00\"", "\"\\udbff\\udfff\"", "\"\xc0\x80\"",
      "\"\xc1\xbf\"", "\"\xe0\x80\x80\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"\xf5\x80\x80\x80\"",
      "\"\xff\"", "\"\xc3\"", "\"\xe2\x82\"", "\xef\xbb\xbf{}", "{} {}", "[] x", "1 2", "[1]]", "{\"a\":1}}",
      "/* c */ 1", "1 // c", "[", "{", "{\"a\"", "{\"a\":", "[1,", "\x7f", "\"\x7f\"", "\x0c" "1",
      "1e2147483647", "1e2147483648", "-1e-2147483648", "1.5e-2147483647", "1.55e-2147483647",
      "10000000000000000000000e2147483647", "10000000000000000000000e2147483600", "1e99999999999999999999",
  };
  for (const auto& text : cases) expect_agrees(text);
}

// A container's text is read up to its last closer once trailing blanks are cut, with no bound
// check before each look: closers at the very end that belong to an inner container, a text
// whose last byte is a closer but which ends inside a string, blanks in every place (taken out of
// the loops), and every kind of value just before the end.
TEST(JsonScanner, ContainerEndsAndBlanksAgreeWithTheReader) {
  const std::vector<std::string> cases = {
      // Accepted.
      "{}\n", " [] \t\r\n ", "[1]", "[\"]\"]", "{\"}\":\"]\"}", "[{}]", "[[]]", "{\"a\":{}}", "{\"a\":[]}",
      "[0]", "[-0]", "[1e5]", "[true]", "[false]", "[null]", "[\"\"]", "{\"a\":1}", "{\"a\":true}", "{\"a\":\"x\"}",
      " { \"a\" : [ 1 , { \"b\" : null } , [ ] ] , \"c\" : { } } ", "\n{\n\t\"a\":\r\n{\"b\":\n[\n]\n}\n}\n",
      "[ {\"a\" :1 } , 2 ,[ 3 ] ]",
      // Refused.
      "{\"a\":{}", "[[]", "[{}", "{\"a\":[]", "[1,{}", "{\"a\":\"}", "[\"]", "[\"\\\"]", "{\"a\":[}", "[1}", "{]",
      "[{]", "{\"a\":1]", "[1,]", "{\"a\":1,}", "{\"a\"}", "{\"a\":}", "[}", "{\"a\"]", "[tru]", "[nul]", "[1.]",
      "[-]", "{\"a\":t}", "[\"\\u12\"]", "{} }", "[] ]", "{}}", "[]]", "{\"a\":{}} x", "[ 1 2 ]", "{\"a\" 1}",
      "[1 ,, 2]", "{\"a\":1 \"b\":2}", "[\"a\" :1]", "{\"a\":1:2}", "[1]\x01", "[\x01]", "{\x01}",
      "[1\x0b]", "{\"a\":[1,2]]", "{\"a\":[1,2}}",
  };
  for (const auto& text : cases) expect_agrees(text);
  // Every prefix of a frame with blanks everywhere, and of the same frame compact.
  const std::string pretty =
      "{ \"jsonrpc\" : \"2.0\" ,\n \"method\" :\t\"session/update\" , \"params\" : { \"sessionId\" : \"s\" ,"
      " \"update\" : { \"sessionUpdate\" : \"agent_message_chunk\" , \"content\" : { \"type\" : \"text\" ,"
      " \"text\" : \"hi\" } } , \"list\" : [ 1 , [ ] , { } , -2.5e3 , true , null ] } }\r\n";
  std::string compact;
  for (char c : pretty)
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') compact += c;
  for (const auto& text : {pretty, compact})
    for (std::size_t n = 0; n <= text.size(); ++n) expect_agrees(text.substr(0, n));
}

// Keys and values of every length up to past two blocks, closed, cut short, or holding a byte that
// needs a look at their last place, ending at every distance from the text's end.
TEST(JsonScanner, StringsOfEveryLengthAgreeWithTheReaderNearTheEnd) {
  const std::vector<std::string> lasts = {"a", "\\n", "\xc3\xa9", "\x01", "\\", "\xc3"};
  for (std::size_t n = 0; n < 140; ++n) {
    for (const auto& last : lasts) {
      const std::string body = std::string(n, 'x') + last;
      for (const char* tail : {"}", "}}}}", "},\"z\":[1,2,3]}"}) {
        expect_agrees("{\"" + body + "\":1" + tail);
        expect_agrees("{\"k\":{\"" + body + "\":\"" + body + "\"" + tail + "}");
        expect_agrees("[\"" + body + "\"" + std::string(tail).replace(0, 1, "]"));
      }
      expect_agrees("{\"k\":\"" + body);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(JsonScanner, DepthLimitMatchesTheReader) {
  for (std::size_t limit : {1u, 2u, 64u, 127u, 128u}) {
    for (std::size_t depth : {limit - 1, limit, limit + 1}) {
      if (depth == 0) continue;
      expect_agrees(nested(depth), limit);
      expect_agrees(nested_objects(depth), limit);
      expect_agrees("[" + nested(depth - 1, '{', '}') + "]", limit);
    }
  }
}

// Every string of one or two bytes at or above 0x80, and the three- and four-byte sequences around
// each lead byte's bounds.
TEST(JsonScanner, Utf8AgreesWithTheReader) {
  for (int a = 0x80; a < 0x100; ++a) {
    expect_agrees(std::string("\"") + static_cast<char>(a) + "\"");
    for (int b = 0; b < 0x100; b += (b >= 0x7c && b <= 0xc4) ? 1 : 7) {
      expect_agrees(std::string("\"") + static_cast<char>(a) + static_cast<char>(b) + "\"");
    }
  }
  const int seconds[] = {0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0};
  for (int a = 0xe0; a < 0x100; ++a) {
    for (int b : seconds) {
      for (int c : {0x7f, 0x80, 0xbf, 0xc0}) {
        std::string three = std::string("\"") + static_cast<char>(a) + static_cast<char>(b) + static_cast<char>(c);
        expect_agrees(three + "\"");
        expect_agrees(three + "\x80\"");
        expect_agrees(three + "\xbf\"");
        expect_agrees(three + "\xc0\"");
      }
    }
  }
}

TEST(JsonScanner, EscapesAgreeWithTheReader) {
  for (int c = 0x20; c < 0x80; ++c) expect_agrees(std::string("\"\\") + static_cast<char>(c) + "\"");
  for (int c = 0; c < 0x20; ++c) expect_agrees(std::string("\"") + static_cast<char>(c) + "\"");
  const char* units[] = {"0000", "007f", "d7ff", "d800", "dbff", "dc00", "dfff", "e000", "ffff", "DBFF", "DfFf"};
  for (const char* hi : units) {
    expect_agrees(std::string("\"\\u") + hi + "\"");
    for (const char* lo : units) expect_agrees(std::string("\"\\u") + hi + "\\u" + lo + "\"");
  }
}

// Mutations of realistic frames: every byte replaced, removed or doubled at each position, plus
// random bytes at random places, and the whole thing truncated everywhere.
TEST(JsonScanner, GeneratedCorpusAgreesWithTheReader) {
  const std::vector<std::string> seeds = {
      R"({"jsonrpc":"2.0","id":7,"method":"session/prompt","params":{"sessionId":"s-1","prompt":[{"type":"text","text":"hi \u00e9\ud83d\ude00"}]}})",
      R"([{"jsonrpc":"2.0","id":"a","result":{"stopReason":"end_turn"}},{"jsonrpc":"2.0","method":"x","params":[1.5e3,-0,true,null]}])",
      "{\"a\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\",\"b\":[[],{}],\"c\":-12.75E+2}",
  };
  const char specials[] = {'"', '\\', '{', '}', '[', ']', ',', ':', ' ', '\n', '0', '-', '.', 'e', 'u',
                           '\x80', '\xbf', '\xc3', '\xed', '\xf0', '\xff', '\x01', '\x7f'};
  std::mt19937 rng(1234567);
  for (const auto& seed : seeds) {
    for (std::size_t i = 0; i <= seed.size(); ++i) {
      expect_agrees(seed.substr(0, i));
      if (i == seed.size()) break;
      expect_agrees(seed.substr(0, i) + seed.substr(i + 1));
      expect_agrees(seed.substr(0, i + 1) + seed.substr(i));
      for (char s : specials) {
        std::string t = seed;
        t[i] = s;
        expect_agrees(t);
      }
    }
    for (int round = 0; round < 3000; ++round) {
      std::string t = seed;
      int edits = 1 + static_cast<int>(rng() % 3);
      for (int e = 0; e < edits; ++e) {
        std::size_t at = rng() % t.size();
        char c = (rng() % 2) ? specials[rng() % sizeof specials] : static_cast<char>(rng() % 256);
        if (rng() % 2) {
          t[at] = c;
        } else {
          t.insert(t.begin() + static_cast<std::ptrdiff_t>(at), c);
        }
      }
      expect_agrees(t);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(JsonScanner, RecordsTheMembersOfTheTopLevelObject) {
  Scanner scanner;
  std::string text = R"( {"jsonrpc":"2.0", "id" : 12,"method":"a","params":{"id":"inner","method":"b"},"m\u0065thod":"c"} )";
  ASSERT_TRUE(scanner.scan(text));
  const auto& top = scanner.top();
  EXPECT_EQ(top.kind, Kind::Object);
  EXPECT_EQ(top.text, text.substr(1, text.size() - 2));
  ASSERT_EQ(top.members.size(), 5u);
  EXPECT_EQ(top.members[1].key, "id");
  EXPECT_EQ(top.members[1].value, "12");
  EXPECT_EQ(top.members[1].kind, Kind::Number);
  EXPECT_EQ(top.members[3].value, R"({"id":"inner","method":"b"})");
  EXPECT_EQ(top.members[3].kind, Kind::Object);
  // A repeated name, even spelled with an escape, resolves to its last value, as the reader keeps.
  ASSERT_NE(top.find("method"), nullptr);
  EXPECT_EQ(top.find("method")->value, "\"c\"");
  EXPECT_TRUE(top.find("method")->key_escaped);
  EXPECT_EQ(top.find("result"), nullptr);
  EXPECT_TRUE(scanner.entries().empty());
}

TEST(JsonScanner, RecordsEachEntryOfATopLevelArray) {
  Scanner scanner;
  ASSERT_TRUE(scanner.scan(R"([{"id":1,"result":{"x":[{"id":9}]}}, 2, {"method":"n"}, [{"id":3}], {}])"));
  EXPECT_EQ(scanner.top().kind, Kind::Array);
  EXPECT_TRUE(scanner.top().members.empty());
  auto entries = scanner.entries();
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].kind, Kind::Object);
  ASSERT_EQ(entries[0].members.size(), 2u);
  EXPECT_EQ(entries[0].find("id")->value, "1");
  EXPECT_EQ(entries[0].find("result")->value, R"({"x":[{"id":9}]})");
  EXPECT_EQ(entries[1].kind, Kind::Number);
  EXPECT_EQ(entries[1].text, "2");
  EXPECT_TRUE(entries[1].members.empty());
  EXPECT_EQ(entries[2].find("method")->value, "\"n\"");
  EXPECT_EQ(entries[3].kind, Kind::Array);
  EXPECT_TRUE(entries[3].members.empty());
  EXPECT_EQ(entries[4].kind, Kind::Object);
  EXPECT_TRUE(entries[4].members.empty());

  // A scanner is reused: nothing of the previous text survives.
  ASSERT_TRUE(scanner.scan("{\"a\":1}"));
  EXPECT_TRUE(scanner.entries().empty());
  EXPECT_EQ(scanner.top().members.size(), 1u);
  ASSERT_FALSE(scanner.scan("[{\"a\":1},"));
  EXPECT_TRUE(scanner.entries().empty());
  EXPECT_TRUE(scanner.top().members.empty());
}

TEST(JsonScanner, RecordsNestedObjectsDownToItsLevel) {
  Scanner scanner(ParseOptions{}, 3);
  std::string text =
      R"({"params":{"sessionId":"s","update":{"sessionUpdate":"x","content":{"deep":1}},"u\u0070date":{"sessionUpdate":"y"}},)"
      R"("list":[{"inner":1}],"params2":{"a":[{"b":2}]}})";
  ASSERT_TRUE(scanner.scan(text));
  const auto* params = scanner.top().find("params");
  ASSERT_NE(params, nullptr);
  // The last member of a name wins, as the reader keeps it, escaped spelling or not.
  const auto* update = scanner.nested_member(params->value, "update");
  ASSERT_NE(update, nullptr);
  EXPECT_EQ(update->value, R"({"sessionUpdate":"y"})");
  EXPECT_TRUE(update->key_escaped);
  ASSERT_NE(scanner.nested_member(update->value, "sessionUpdate"), nullptr);
  EXPECT_EQ(scanner.nested_member(update->value, "sessionUpdate")->value, "\"y\"");
  // The first update's members are recorded under their own object.
  const auto* first = scanner.nested_member(params->value, "sessionId");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->value, "\"s\"");
  auto first_update = text.find(R"({"sessionUpdate":"x")");
  const auto* content = scanner.nested_member(std::string_view(text).substr(first_update), "content");
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(content->value, R"({"deep":1})");
  // Below the third level, and under an array, nothing is recorded.
  EXPECT_EQ(scanner.nested_member(content->value, "deep"), nullptr);
  const auto* list = scanner.top().find("list");
  EXPECT_EQ(scanner.nested_member(list->value.substr(1), "inner"), nullptr);
  const auto* a = scanner.nested_member(scanner.top().find("params2")->value, "a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(scanner.nested_member(a->value.substr(1), "b"), nullptr);

  // A batch records no nested members; a default scanner records none at all.
  ASSERT_TRUE(scanner.scan(R"([{"params":{"update":{}}}])"));
  auto entry_params = scanner.entries()[0].find("params");
  EXPECT_EQ(scanner.nested_member(entry_params->value, "update"), nullptr);
  Scanner flat;
  ASSERT_TRUE(flat.scan(text));
  EXPECT_EQ(flat.nested_member(flat.top().find("params")->value, "update"), nullptr);
}

// What a scanner records, checked against the walk over the same checked text: the top-level
// object's members, those of the objects nested in it down to the scanner's level (and none below
// it or under an array), and each entry of a top-level array with its members.
void expect_records_match_the_walk(const Scanner& scanner, std::size_t levels) {
  auto same = [](const MemberSpan& a, const MemberSpan& b) {
    return a.key.data() == b.key.data() && a.key.size() == b.key.size() && a.value.data() == b.value.data() &&
           a.value.size() == b.value.size() && a.kind == b.kind && a.key_escaped == b.key_escaped &&
           a.value_escaped == b.value_escaped;
  };
  auto walked = [](std::string_view object) {
    std::vector<MemberSpan> members;
    MemberWalk walk(object);
    while (auto m = walk.next()) members.push_back(*m);
    return members;
  };
  auto expect_members = [&](std::span<const MemberSpan> got, std::string_view object) {
    const auto want = walked(object);
    ASSERT_EQ(got.size(), want.size()) << object;
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(same(got[i], want[i])) << object << " #" << i;
  };
  // The members of an object at `level`, recorded apart from the top level's.
  std::function<void(std::string_view, std::size_t)> expect_nested = [&](std::string_view object, std::size_t level) {
    for (const auto& m : walked(object)) {
      const MemberSpan* got = scanner.nested_member(object, m.decoded_key());
      if (level > levels) {
        EXPECT_EQ(got, nullptr) << object;
        continue;
      }
      // A repeated name finds its last member.
      ASSERT_NE(got, nullptr) << object << " " << m.key;
      if (got->value.data() == m.value.data()) {
        EXPECT_TRUE(same(*got, m)) << object;
      }
      if (m.kind == Kind::Object) expect_nested(m.value, level + 1);
      if (m.kind == Kind::Array) {
        ElementWalk elements(m.value);
        while (auto element = elements.next()) {
          if (element->front() != '{') continue;
          for (const auto& inner : walked(*element)) EXPECT_EQ(scanner.nested_member(*element, inner.decoded_key()), nullptr);
        }
      }
    }
  };
  const auto& top = scanner.top();
  if (top.kind == Kind::Object) {
    expect_members(top.members, top.text);
    for (const auto& m : top.members)
      if (m.kind == Kind::Object) expect_nested(m.value, 2);
  } else {
    EXPECT_TRUE(top.members.empty());
  }
  if (top.kind != Kind::Array) {
    EXPECT_TRUE(scanner.entries().empty());
    return;
  }
  ElementWalk elements(top.text);
  std::size_t i = 0;
  while (auto element = elements.next()) {
    ASSERT_LT(i, scanner.entries().size());
    const auto& entry = scanner.entries()[i++];
    EXPECT_EQ(entry.text.data(), element->data());
    EXPECT_EQ(entry.text.size(), element->size());
    if (entry.kind == Kind::Object) {
      expect_members(entry.members, entry.text);
      for (const auto& m : entry.members) {
        if (m.kind != Kind::Object) continue;
        for (const auto& inner : walked(m.value)) EXPECT_EQ(scanner.nested_member(m.value, inner.decoded_key()), nullptr);
      }
    } else {
      EXPECT_TRUE(entry.members.empty());
    }
  }
  EXPECT_EQ(i, scanner.entries().size());
}

// Random documents (objects in objects, arrays, escapes, blanks, repeated names), at each level
// setting and near the depth limit.
TEST(JsonScanner, RecordsMatchTheWalkOnGeneratedDocuments) {
  std::mt19937 rng(424242);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const char* keys[] = {"id", "method", "params", "update", "sessionUpdate", "content", "k\\u0065y", "a\\nb", "id"};
  const char* scalars[] = {"1", "-2.5e3", "true", "false", "null", "\"s\"", "\"t\\u00e9\\n\"", "\"\xc3\xa9\"", "\"\"",
                           "\"a long value that takes more than one look to read\""};
  auto blank = [&] { return pick(6) == 0 ? std::string(" \n\t ").substr(pick(4)) : std::string(); };
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    const std::size_t kind = depth > 6 ? 0 : pick(5);
    if (kind <= 1) return scalars[pick(std::size(scalars))];
    if (kind <= 3) {
      std::string s = "{" + blank();
      for (std::size_t i = 0, n = pick(4); i < n; ++i)
        s += (i ? "," : "") + blank() + "\"" + keys[pick(std::size(keys))] + "\"" + blank() + ":" + blank() + value(depth + 1) + blank();
      return s + "}";
    }
    std::string s = "[" + blank();
    for (std::size_t i = 0, n = pick(4); i < n; ++i) s += (i ? "," : "") + blank() + value(depth + 1) + blank();
    return s + "]";
  };
  for (std::size_t levels : {0u, 1u, 2u, 3u, 5u}) {
    for (std::size_t max_depth : {4u, 127u}) {
      Scanner scanner(ParseOptions{.max_depth = max_depth}, levels);
      for (int round = 0; round < 1500; ++round) {
        const std::string text = blank() + value(0) + blank();
        const bool accepted = scanner.accepts(text);
        ASSERT_EQ(accepted, parse(text, ParseOptions{.max_depth = max_depth}).has_value()) << text;
        if (!accepted) continue;
        SCOPED_TRACE(text);
        expect_records_match_the_walk(scanner, levels);
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

// A scanner checks a text that differs from the last one accepted only in its last string value by
// that string alone: every verdict and every record must be those of a scan from scratch, whatever
// the string holds (an end, a quote or a backslash that changes what follows it included), wherever
// the text lies in memory and wherever the string sits.
TEST(JsonScanner, TextsThatDifferInTheirLastStringAgreeWithTheReader) {
  const std::string templates[] = {
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"@"}}}})",
      R"({"jsonrpc":"2.0","id":1,"result":{"stopReason":"@"}})",
      R"({"a":"x","b":"@"})",
      R"({"a":"@","b":1e5,"c":{}})",
      " [ {\"a\" : \"b\" } , \"@\" ] \n",
      R"([{"a":"@"},[]])",
      R"({"params":{"update":{"list":["@",1,{"y":2}]}}} )",
      R"({"k@":1,"v":"w"})",
      R"({"a":{"b":{"c":{"d":"@"}}},"e":"@"})",
      R"("@")",
  };
  std::string long_body;
  for (int i = 0; i < 40; ++i) long_body += "lorem ipsum dolor sit amet,\\n \xc3\xa9\\u00e9 ";
  const std::string bodies[] = {"plain", "", "with \\n escape", "\\\"", "\\\\", "\\u00e9", "\\ud83d\\ude00", "\xc3\xa9",
                                long_body.substr(0, 100), long_body, long_body.substr(0, 63), long_body.substr(0, 64),
                                // Refused, or read as something else than one string.
                                "\"", "\\", "bad\\x", "\x01", "\xc3", "\xed\xa0\x80", "\\ud83d", "\"}", "\",\"z\":\"",
                                "a\"b", "\"}}}}", "x\\"};
  for (std::size_t levels : {1u, 3u}) {
    for (const auto& shape : templates) {
      Scanner scanner(ParseOptions{}, levels);
      // Every text stays alive, so that each lies at an address of its own.
      std::vector<std::string> texts;
      auto check = [&](const std::string& body) {
        std::string text = shape;
        for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', at + body.size()))
          text.replace(at, 1, body);
        const std::string& kept = texts.emplace_back(std::move(text));
        SCOPED_TRACE(kept);
        auto parsed = parse(kept);
        auto scanned = scanner.scan(kept);
        ASSERT_EQ(scanned.has_value(), parsed.has_value());
        if (!parsed) {
          EXPECT_EQ(scanned.error().message, parsed.error().message);
          return;
        }
        EXPECT_EQ(scanner.top().kind, parsed->kind());
        EXPECT_EQ(scanner.top().text.data(), kept.data() + kept.find_first_not_of(" \n"));
        expect_records_match_the_walk(scanner, levels);
      };
      for (const auto& body : bodies) check(body);
      // Each body after each other one, refused ones included.
      for (const auto& first : bodies) {
        for (const auto& body : bodies) {
          check(first);
          check(body);
          if (::testing::Test::HasFailure()) return;
        }
      }
    }
  }
}

TEST(JsonScanner, EveryByteClassAgreesWithTheReaderAtEveryOffsetOfALongString) {
  // Runs of plain bytes are taken many at a time: a byte that needs a look must be found wherever
  // it falls in a run, and the tail shorter than a run must be read the same way.
  const std::vector<std::string> specials = {"\x01", "\x1f", "\"", "\\", "\\n", "\\u00e9", "\x7f",
                                             "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\x80", "\xff",
                                             "\xc3", "\xed\xa0\x80"};
  for (std::size_t offset = 0; offset < 40; ++offset) {
    for (const auto& special : specials) {
      std::string body = std::string(offset, 'a') + special + std::string(37 - offset % 23, 'b');
      std::string text = "{\"k\":\"" + body + "\",\"z\":[\"" + body + "\"]}";
      SCOPED_TRACE(::testing::PrintToString(text));
      expect_agrees(text);
      if (parse(text)) {
        // Checked text is walked by the same runs.
        MemberWalk walk(text);
        auto k = walk.next();
        ASSERT_TRUE(k.has_value());
        EXPECT_EQ(k->value, "\"" + body + "\"");
        auto z = walk.next();
        ASSERT_TRUE(z.has_value());
        EXPECT_EQ(z->key, "z");
      }
    }
  }
}

// A string's plain run is looked at sixteen bytes first, then 64 at a time (AVX2 or SSE2), then
// sixteen, then byte by byte: every byte that needs a look must be found at every offset of each
// of those looks, a multibyte character or an escape may straddle any of their edges, and the
// text may end anywhere inside one.
TEST(JsonScanner, LongStringsAgreeWithTheReaderAcrossEveryBlockEdge) {
  const std::vector<std::string> specials = {"\"",   "\\",         "\\n",          "\\u00e9", "\\ud83d\\ude00", "\x01",
                                             "\x1f", "\x7f",       "\xc3\xa9",     "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                             "\xc3", "\xed\xa0\x80", "\\ud83d", "\\q", "\xff"};
  for (std::size_t offset = 0; offset < 200; ++offset) {
    for (const auto& special : specials) {
      const std::string body = std::string(offset, 'a') + special + std::string(150 + offset % 7, 'b');
      const std::string text = "{\"k\":\"" + body + "\"}";
      SCOPED_TRACE(::testing::PrintToString(text));
      expect_agrees(text);
      // Ended inside the string, at and around the special byte.
      for (std::size_t cut : {6 + offset, 7 + offset, 8 + offset + special.size()})
        expect_agrees(text.substr(0, cut));
      if (::testing::Test::HasFailure()) return;
    }
  }
  // A plain run of every length, closed or not.
  for (std::size_t n = 0; n < 300; ++n) {
    expect_agrees("[\"" + std::string(n, 'x') + "\"]");
    expect_agrees("[\"" + std::string(n, 'x'));
  }
}

// After the first byte that needs a look, a long string is read a 64-byte block at a time and
// every stop of a block is taken from one look: many stops in one block, an escape or a character
// whose first byte ends a block and whose rest starts the next, a short tail after the last whole
// block (looked at through the bytes that end the text), and text cut anywhere in it.
TEST(JsonScanner, StringsWithManyStopsAgreeWithTheReaderAcrossBlockEdges) {
  const std::vector<std::string> items = {"\\n", "\\\"", "\\\\", "\\u00e9", "\\ud83d\\ude00", "\xc3\xa9",
                                          "\xf0\x9f\x98\x80", "\\q", "\x01", "\xc3", "\\udc00", "\\u12G4"};
  for (std::size_t lead = 0; lead < 70; ++lead) {
    for (std::size_t gap : {0, 1, 5, 30, 61, 62, 63, 64}) {
      for (const auto& item : items) {
        // A valid item first, so that the look-by-block loop is running when `item` comes.
        std::string body = std::string(lead, 'a') + "\\n" + std::string(gap, 'b') + item + std::string(gap, 'c') + "\\t" +
                           std::string(lead % 9, 'd');
        const std::string text = "[\"" + body + "\",1]";
        SCOPED_TRACE(::testing::PrintToString(text));
        expect_agrees(text);
        for (std::size_t cut = 2 + lead; cut < text.size(); cut += 1 + gap / 8) expect_agrees(text.substr(0, cut));
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

// The scanner says which recorded string values hold an escape, and reads them as the reader does.
TEST(JsonScanner, RecordsWhichStringValuesHoldAnEscape) {
  const std::string long_plain(100, 'x');
  const std::string text = R"({"a":"plain","b":"t\u0065xt","c":")" + long_plain + R"(\n","d":1,"e":{"f":"\/","g":"ok"},)" +
                           R"("h":"\"x\"","i":"")" + "}";
  Scanner scanner(ParseOptions{}, 2);
  ASSERT_TRUE(scanner.scan(text));
  const auto& top = scanner.top();
  struct Want {
    const char* name;
    bool escaped;
    std::string decoded;
  };
  const std::vector<Want> want = {{"a", false, "plain"}, {"b", true, "text"}, {"c", true, long_plain + "\n"},
                                  {"h", true, "\"x\""},  {"i", false, ""}};
  for (const auto& w : want) {
    const auto* member = top.find(w.name);
    ASSERT_NE(member, nullptr) << w.name;
    EXPECT_EQ(member->value_escaped, w.escaped) << w.name;
    std::string scratch;
    EXPECT_EQ(member->string_text(scratch), w.decoded) << w.name;
    EXPECT_TRUE(member->string_is(w.decoded)) << w.name;
    EXPECT_FALSE(member->string_is(w.decoded + "x")) << w.name;
  }
  // Not a string: never equal to text, whatever the value's bytes.
  EXPECT_FALSE(top.find("d")->value_escaped);
  EXPECT_FALSE(top.find("d")->string_is("1"));
  EXPECT_FALSE(top.find("e")->value_escaped);
  // A string after an escaped one in a nested object is not marked by it.
  const auto* f = scanner.nested_member(top.find("e")->value, "f");
  const auto* g = scanner.nested_member(top.find("e")->value, "g");
  ASSERT_NE(f, nullptr);
  ASSERT_NE(g, nullptr);
  EXPECT_TRUE(f->value_escaped);
  EXPECT_TRUE(f->string_is("/"));
  EXPECT_FALSE(g->value_escaped);
  EXPECT_TRUE(g->string_is("ok"));
  // The walk over checked text marks its string values the same way.
  MemberWalk walk(text);
  while (auto m = walk.next()) EXPECT_EQ(m->value_escaped, top.find(m->key)->value_escaped) << m->key;
}

TEST(JsonScanner, DecodedStringsMatchTheReader) {
  const char* literals[] = {
      R"("")", R"("plain")", R"("a\"b\\c\/d\b\f\n\r\t")", R"("\u0041\u00e9\u20ac\ud83d\ude00\u0000")",
      "\"\xc3\xa9 raw \xf0\x9f\x98\x80\"", R"("\uD834\uDD1E tail")",
  };
  for (const char* literal : literals) {
    auto parsed = parse(literal);
    ASSERT_TRUE(parsed) << literal;
    EXPECT_EQ(decode_string(literal), parsed->as_string()) << literal;
    EXPECT_TRUE(string_equals(literal, parsed->as_string())) << literal;
    EXPECT_FALSE(string_equals(literal, parsed->as_string() + "x")) << literal;
  }
  // Sizes decide first: a literal as long as the text equals it only when it holds no escape.
  struct Case {
    const char* literal;
    const char* text;
    bool equal;
  };
  const Case cases[] = {
      {R"("2.0")", "2.0", true},       {R"("2.1")", "2.0", false},   {R"("2\u002e0")", "2.0", true},
      {R"("a\\")", R"(a\\)", false},   {R"("a\\")", R"(a\)", true},  {R"("ab")", "abc", false},
      {R"("abcd")", "abc", false},     {R"("\u0041")", "A", true},   {R"("\u0041")", R"(\u0041)", false},
      {R"("\"")", "\"", true},         {R"("")", "", true},          {R"("\n")", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(string_equals(c.literal, c.text), c.equal) << c.literal << " vs " << c.text;
}

// The walk gives each member's value text, however deep or odd, without reading into it.
TEST(JsonScanner, MemberWalkGivesEachValueSpan) {
  std::string params =
      R"({ "name" : "t\"o}o]l", "arguments":{"a":[1,{"b":"}"}],"c":"\\"} ,"n":-1.5e3,"t":true,"z":null,"e":{},"k\u0065y":[]})";
  ASSERT_TRUE(parse(params));
  MemberWalk walk(params);
  std::vector<std::pair<std::string, std::string>> seen;
  while (auto m = walk.next()) seen.emplace_back(std::string(m->key), std::string(m->value));
  std::vector<std::pair<std::string, std::string>> want = {
      {"name", R"("t\"o}o]l")"},
      {"arguments", R"({"a":[1,{"b":"}"}],"c":"\\"})"},
      {"n", "-1.5e3"},
      {"t", "true"},
      {"z", "null"},
      {"e", "{}"},
      {R"(k\u0065y)", "[]"},
  };
  EXPECT_EQ(seen, want);
  // Each span reads back as the reader's value for that member.
  auto doc = parse(params);
  MemberWalk again(params);
  while (auto m = again.next()) {
    auto value = parse(m->value);
    ASSERT_TRUE(value) << m->value;
    std::string key = decode_string("\"" + std::string(m->key) + "\"");
    EXPECT_EQ(*value, *doc->find(key)) << key;
    EXPECT_EQ(value_length(std::string(m->value) + " ,\"x\":1}"), m->value.size());
  }
  MemberWalk empty("{ }");
  EXPECT_FALSE(empty.next());
}

TEST(JsonScanner, ElementWalkGivesEachValueSpan) {
  const std::string array = R"([ "a]\"", {"b":[1,"]"]} ,-0.5e-2,[[]],true , null,"" ])";
  ASSERT_TRUE(parse(array));
  ElementWalk walk(array);
  std::vector<std::string> seen;
  while (auto element = walk.next()) seen.emplace_back(*element);
  const std::vector<std::string> want = {R"("a]\"")", R"({"b":[1,"]"]})", "-0.5e-2", "[[]]", "true", "null", R"("")"};
  EXPECT_EQ(seen, want);
  ElementWalk empty("[\n ]");
  EXPECT_FALSE(empty.next());
}

}  // namespace
}  // namespace base::json
