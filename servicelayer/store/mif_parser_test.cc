/*
 * Tests the MIF parser through its public functions, from whole files down to single bytes. A real
 * file, named by `NTORSA_VARORSA_MIF`, is parsed once and compared with a table of expected group
 * layouts, while short texts written inline cover the syntax, templates and tables. Two
 * parameterised suites then feed in broken and over-limit texts, each paired with the line and
 * message its error must carry. The last tests cut or overwrite the real file at regular steps and
 * check that errors still point to a line inside the text.
 */
#include "servicelayer/store/mif_parser.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/temporary_directory.h"

namespace sl {
namespace {

// The attribute layouts the instrumentation uses, written as its group table writes them:
// S<n> a display string of n bytes (n - 4 characters), I4 a 32-bit and I8 a 64-bit
// integer, D32 a date.
struct GroupLayout {
  // The group is looked up by this id, so the order of the table's entries does not matter.
  int32_t group;
  const char* class_string;
  // Attribute ids of the key, in order; empty for a group that must have no key.
  std::vector<int32_t> key;
  // The n-th word describes the attribute with id n, so the number of words is also the number of
  // attributes expected.
  const char* layout;
};

// To read an entry, take group 3: its seven words stand for attributes 1 to 7, the first holds up
// to 260 - 4 = 256 characters, and the key is the last attribute. A group added to or removed from
// the MIF file needs the same change here, because the number of groups is compared too.
const GroupLayout kVarOrsaLayouts[] = {
    {1, "DMTF|ComponentID|001", {}, "S68 S68 S68 S68 D32 I4"},
    {2, "Varnell|VarOrsaMassStorageSystem|002", {}, "S68 S68 S68 S68 I4 S36 S36 I4 I4"},
    {3, "VARNELL|Driver Files|001", {7}, "S260 I4 D32 I4 I4 I4 I4"},
    {4, "VARNELL|Storage Units|001", {1}, "I4 I4 S260 S84 S68 S68 S68 S68 D32 I4 S68"},
    {5, "VARNELL|Storage Devices|001", {1}, "I4 I4 S68 I4 S260 S260 I4 I8 I4 I4 I4 I4 I4 I4 I4 I4"},
    {6, "EventGeneration|VARNELL^^Storage Devices|001", {1}, "I4 I4 I4 I4 S68 I4 I4"},
    {7, "VARNELL|Storage Controllers|001", {1}, "I4 S260 I4 S260 I4 I4 I4 I4 I4"},
    {8, "EventGeneration|VARNELL^^Storage Controllers|001", {1}, "I4 I4 I4 I4 S68 I4 I4"},
    {9,
     "VARNELL|Storage Ports|001",
     {1},
     "I4 I4 S260 I4 I4 S260 S260 I4 I4 I4 I4 I4 S260 I4 I4 I4"},
    {10, "EventGeneration|VARNELL^^Storage Ports|001", {1}, "I4 I4 I4 I4 S68 I4 I4"},
    {11, "VARNELL|Storage Associations|001", {1}, "I4 I4 I4 I4 I4 I4"},
    {12, "EventGeneration|VARNELL^^Storage Units|001", {1}, "I4 I4 I4 I4 S68 I4 I4"},
    {13, "VARNELL|Port Connections|001", {1}, "I4 I4 I4"},
    {14, "VARNELL|Operational State|001", {1}, "I4 I4 I4 I4 I4 I4 I4 I4 I4 I4 I4"},
    {15, "VARNELL|Prediction Control|001", {1}, "I4 I4 I4 I4"},
};

// Compares one attribute with its layout word. An `ASSERT` in here leaves this helper only, so the
// caller goes on with the next attribute.
void ExpectLayout(const Attribute& attribute, const std::string& layout) {
  SCOPED_TRACE("attribute " + std::to_string(attribute.id) + " " + attribute.name);
  if (layout == "I4") {
    EXPECT_EQ(attribute.type, DataType::kInteger);
    EXPECT_EQ(attribute.max_size, 0);
  } else if (layout == "I8") {
    EXPECT_EQ(attribute.type, DataType::kInteger64);
  } else if (layout == "D32") {
    EXPECT_EQ(attribute.type, DataType::kDate);
  } else {
    // Any word not matched above has to be a string size; an unknown code stops here before its
    // digits are read.
    ASSERT_EQ(layout[0], 'S');
    EXPECT_EQ(attribute.type, DataType::kDisplayString);
    // "S68" gives 68 - 4 = 64 characters, the length declared in the MIF type.
    EXPECT_EQ(attribute.max_size, std::stoi(layout.substr(1)) - 4);
  }
}

// Parses the real file once for all tests of the suite, which share the result and only read it.
class VarOrsaMif : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto parsed = ParseMifFile(NTORSA_VARORSA_MIF);
    // A failure returns from this function and leaves `component_` null, with the parser's own
    // message in the test log.
    ASSERT_TRUE(parsed.ok()) << parsed.error().ToString();
    component_ = new Component(std::move(*parsed));
  }
  // Deleting a null pointer does nothing, so this also holds after a failed parse.
  static void TearDownTestSuite() { delete component_; }
  static const Component* component_;
};
const Component* VarOrsaMif::component_ = nullptr;

TEST_F(VarOrsaMif, GroupsHaveTheInstrumentationsLayouts) {
  // The loop below looks up expected groups only; this count is what catches an additional one.
  ASSERT_EQ(component_->groups.size(), std::size(kVarOrsaLayouts));
  for (const GroupLayout& expected : kVarOrsaLayouts) {
    SCOPED_TRACE("group " + std::to_string(expected.group));
    const Group* group = component_->FindGroup(expected.group);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->class_string, expected.class_string);
    EXPECT_EQ(group->key, expected.key);
    EXPECT_FALSE(group->name.empty());
    EXPECT_FALSE(group->description.empty());
    std::istringstream layout(expected.layout);
    std::string size;
    int32_t id = 0;
    while (layout >> size) {
      // The id is raised before the lookup, so the first word belongs to attribute 1 and the ids
      // must run on without a gap.
      const Attribute* attribute = group->FindAttribute(++id);
      ASSERT_NE(attribute, nullptr) << "attribute " << id;
      ExpectLayout(*attribute, size);
      EXPECT_FALSE(attribute->name.empty());
      EXPECT_EQ(attribute->value.kind, ValueKind::kInstrumented);
      // For an instrumented value, `text` holds the name of a path, which has to be declared in
      // the component.
      EXPECT_NE(component_->FindPath(attribute->value.text), nullptr);
      // Group 15 is the one group with writable attributes, and its attribute 1, the key, stays
      // read-only.
      bool settable = expected.group == 15 && id >= 2;
      EXPECT_EQ(attribute->access, settable ? Access::kReadWrite : Access::kReadOnly);
    }
    // `id` now equals the number of layout words, so an attribute beyond the layout shows up as a
    // difference.
    EXPECT_EQ(group->attributes.size(), static_cast<std::size_t>(id));
  }
}

TEST_F(VarOrsaMif, ComponentClassAndDirectInterface) {
  // Compares addresses: both lookups must return the very same group, not merely equal ones.
  EXPECT_EQ(component_->FindGroupByClass("Varnell|VarOrsaMassStorageSystem|002"),
            component_->FindGroup(2));
  // Fatal on a mismatch, because the next line indexes the first path.
  ASSERT_EQ(component_->paths.size(), 1u);
  for (const PathEntry& entry : component_->paths[0].entries) {
    EXPECT_TRUE(entry.direct_interface) << entry.system;
  }
  EXPECT_EQ(component_->language, "en|US|iso8859-1");
}

// The codes a manager sees as text.
TEST_F(VarOrsaMif, CodedValuesHaveTexts) {
  struct Case {
    int32_t group, attribute;
    int64_t value;
    const char* text;
  } cases[] = {
      {1, 6, 7, "This component exists, and is functioning correctly"},
      {4, 2, 7, "Storage Controller"},
      {5, 2, 3, "Hard Disk"},
      {5, 2, 6, "CD-ROM"},
      {5, 11, 2, "Unknown (the device did not answer INQUIRY)"},
      {5, 12, 1, "Medium Loaded"},
      {6, 1, 4, "Self Monitor Warning"},
      {6, 2, 32, "Non-Recoverable"},
      {9, 2, 9, "SCSI Port"},
      {11, 3, 2, "Port"},
      {14, 11, 5, "Failure Predicted"},
      {15, 2, 2, "Test Prediction"},
      {15, 3, 3, "Not Supported"},
  };
  for (const Case& c : cases) {
    const Attribute* attribute = component_->FindGroup(c.group)->FindAttribute(c.attribute);
    ASSERT_NE(attribute, nullptr);
    // `EnumText` returns null for a code without a text, so the pointer is checked before it is
    // read.
    const std::string* text = attribute->EnumText(c.value);
    ASSERT_NE(text, nullptr) << c.group << "." << c.attribute << " = " << c.value;
    EXPECT_EQ(*text, c.text);
  }
  // Every value the instrumentation can put into group 5 attribute 2 has a text.
  const Attribute* device_type = component_->FindGroup(5)->FindAttribute(2);
  for (int64_t value : {0, 2, 3, 6, 7, 8, 9, 10}) EXPECT_NE(device_type->EnumText(value), nullptr);
}

TEST(MifParser, ReadsTheFormsOfTheFormat) {
  // One component that packs in the variants of the syntax: keywords in mixed case, comments on
  // their own line and after a statement, adjacent strings, decimal, hexadecimal, octal and
  // negative numbers, and named as well as inline enumerations. The attributes a to f carry a
  // number, a string, an enumeration text, `unsupported`, a path reference and `unknown`.
  // Backslashes are doubled once for C++, so the parser sees half of them.
  const std::string text =
      "// a comment line\n"
      "LANGUAGE = \"en|US|iso8859-1\"\n"
      "Start Component\n"
      "  NAME = \"Tiny\" // trailing comment\n"
      "  description = \"one \" \"two \"\n"
      "                \"three\"\n"
      "  pragma = \"SNMP:1.2.3\"\n"
      "  start path name = \"ci\" unix = direct-interface win32 = \"c:\\\\ci.exe\" end path\n"
      "  start enum name = \"Colours\" type = integer 0x10 = \"red\" 010 = \"green\" "
      "-1 = \"none\" end enum\n"
      "  start group name = \"G\" class = \"X|G|001\" id = 0x2 key = 1, 2\n"
      "    start attribute name = \"a\" id = 1 type = INT value = 017 end attribute\n"
      "    start attribute name = \"b\" id = 2 type = DisplayString(8) access = read-write\n"
      "      storage = specific value = \"q\\\"\\\\\\t\\x41\\101\\n\" end attribute\n"
      "    start attribute name = \"c\" id = 3 type = \"Colours\" value = \"GREEN\" end attribute\n"
      "    start attribute name = \"d\" id = 4 type = start enum 1 = \"on\" end enum\n"
      "      value = unsupported end attribute\n"
      "    start attribute name = \"e\" id = 5 type = counter64 value = * \"ci\" end attribute\n"
      "    start attribute name = \"f\" id = 6 type = octetstring(2) value = unknown\n"
      "    end attribute\n"
      "  end group\n"
      "end component\n";
  auto parsed = ParseMif(text, "tiny.mif");
  ASSERT_TRUE(parsed.ok()) << parsed.error().ToString();
  const Component& c = *parsed;
  EXPECT_EQ(c.name, "Tiny");
  // The three adjacent literals are joined across the line break with nothing put between them;
  // the spaces come from the literals themselves.
  EXPECT_EQ(c.description, "one two three");
  EXPECT_EQ(c.pragma, "SNMP:1.2.3");
  ASSERT_EQ(c.paths.size(), 1u);
  ASSERT_EQ(c.paths[0].entries.size(), 2u);
  EXPECT_EQ(c.paths[0].entries[1].system, "win32");
  // The MIF text has two backslashes here, an escape that yields one.
  EXPECT_EQ(c.paths[0].entries[1].program, "c:\\ci.exe");
  // Looked up in lower case although declared as "Colours": names of enumerations match without
  // regard to case.
  const Enumeration* colours = c.FindEnumeration("colours");
  ASSERT_NE(colours, nullptr);
  // The item was written 0x10, which is 16; the next, 010, is octal and so 8.
  EXPECT_EQ(*colours->TextOf(16), "red");
  EXPECT_EQ(*colours->TextOf(8), "green");
  EXPECT_EQ(*colours->TextOf(-1), "none");

  const Group* g = c.FindGroup(2);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->key, (std::vector<int32_t>{1, 2}));
  const Attribute* a = g->FindAttribute(1);
  EXPECT_EQ(a->value.kind, ValueKind::kInteger);
  // The leading zero makes 017 octal: 1 * 8 + 7 = 15.
  EXPECT_EQ(a->value.integer, 15);
  const Attribute* b = g->FindAttribute(2);
  EXPECT_EQ(b->type, DataType::kDisplayString);
  EXPECT_EQ(b->max_size, 8);
  EXPECT_EQ(b->access, Access::kReadWrite);
  EXPECT_EQ(b->storage, Storage::kSpecific);
  // \x41 and \101 are both 65, the letter A. After the escapes are replaced the value has 7
  // characters, so it fits the 8 its type allows; the longer escaped spelling does not count.
  EXPECT_EQ(b->value.text, "q\"\\\tAA\n");
  const Attribute* colour = g->FindAttribute(3);
  EXPECT_EQ(colour->value.kind, ValueKind::kInteger);
  // "GREEN" matches the item "green" despite its case, and the model keeps the item's number, 8,
  // instead of the text.
  EXPECT_EQ(colour->value.integer, 8);
  EXPECT_EQ(colour->enumeration->name, "Colours");
  const Attribute* d = g->FindAttribute(4);
  EXPECT_EQ(d->value.kind, ValueKind::kUnsupported);
  // An enumeration written inside the type has no name, yet the attribute refers to it in the same
  // way as to a named one.
  EXPECT_TRUE(d->enumeration->name.empty());
  EXPECT_EQ(*d->EnumText(1), "on");
  EXPECT_EQ(g->FindAttribute(5)->value.kind, ValueKind::kInstrumented);
  EXPECT_EQ(g->FindAttribute(5)->value.text, "ci");
  EXPECT_EQ(g->FindAttribute(6)->value.kind, ValueKind::kUnknown);
}

TEST(MifParser, TemplatesAndTables) {
  // The group has a key but no id, which makes it a template. The three rows show a full row, one
  // with an empty middle place, and one that stops after its first value.
  const std::string text =
      "start component name = \"T\"\n"
      "  start group name = \"Row\" class = \"X|Row|001\" key = 1\n"
      "    start attribute name = \"k\" id = 1 type = integer end attribute\n"
      "    start attribute name = \"s\" id = 2 type = string(5) value = \"dflt\" end attribute\n"
      "    start attribute name = \"e\" id = 3 type = start enum 1 = \"yes\" 0 = \"no\" end enum\n"
      "      value = \"no\" end attribute\n"
      "  end group\n"
      "  start table name = \"Rows\" id = 9 class = \"X|Row|001\"\n"
      "    {1, \"one\", \"yes\"}\n"
      "    {2, , 0}\n"
      "    {3}\n"
      "  end table\n"
      "end component\n";
  auto parsed = ParseMif(text, "t.mif");
  ASSERT_TRUE(parsed.ok()) << parsed.error().ToString();
  ASSERT_EQ(parsed->groups.size(), 1u);
  EXPECT_TRUE(parsed->groups[0].IsTemplate());
  // A template has no id, so it must not turn up when 0 is looked up.
  EXPECT_EQ(parsed->FindGroup(0), nullptr);
  const Table* table = parsed->FindTable(9);
  ASSERT_NE(table, nullptr);
  ASSERT_EQ(table->rows.size(), 3u);
  EXPECT_EQ(table->rows[0][1].text, "one");
  // The row says "yes"; it is stored as the number of that item.
  EXPECT_EQ(table->rows[0][2].integer, 1);
  EXPECT_EQ(table->rows[1][1].text, "dflt");  // left out: the template's value
  // An enumerated column also takes the bare number, here 0 for "no".
  EXPECT_EQ(table->rows[1][2].integer, 0);
  // The row was written as `{3}` and is filled up to the three columns.
  EXPECT_EQ(table->rows[2].size(), 3u);
  EXPECT_EQ(table->rows[2][0].integer, 3);
  // The template's default "no" had already become 0 when the group was parsed, and the row takes
  // that value.
  EXPECT_EQ(table->rows[2][2].integer, 0);
}

// Builds a component around `body` (groups and such), starting the body on line 2.
std::string InComponent(const std::string& body) {
  // The opening takes exactly one line. The expected lines in the case tables below depend on
  // this, so a line break added here would shift them all.
  return "start component name = \"C\"\n" + body + "end component\n";
}

// Takes exactly one line, ending in a line break, so each use moves what follows down by one.
const char* const kAttribute1 =
    "start attribute name = \"a\" id = 1 type = integer end attribute\n";

// One faulty text and the error it must give.
struct BrokenCase {
  const char* what;
  // A string built from a plain literal ends at the first NUL, so the UCS-2 case holds just its
  // two leading bytes, which are enough for the expected error.
  std::string text;
  // Counted from 1 over the whole text, including the line that `InComponent` puts in front.
  int line;
  const char* message;  // a part of the message
  ErrorKind kind = ErrorKind::kInvalidInput;
};

const BrokenCase kBrokenCases[] = {
    {"group without a class",
     InComponent("start group name = \"G\" id = 1\n" + std::string(kAttribute1) + "end group\n"), 2,
     "group 1 has no \"class\" statement"},
    {"group with neither id nor key",
     InComponent("\nstart group name = \"G\" class = \"X|G|1\"\nend group\n"), 3,
     "neither an \"id\" nor a \"key\""},
    {"attribute id twice",
     InComponent("start group name = \"G\" class = \"X|G|1\" id = 1\n" + std::string(kAttribute1) +
                 kAttribute1 + "end group\n"),
     4, "a second attribute with id 1"},
    {"group id twice",
     InComponent("start group name = \"G\" class = \"X|G|1\" id = 1\nend group\n"
                 "start group name = \"H\" class = \"X|H|1\" id = 1\nend group\n"),
     4, "a second group or table with id 1"},
    {"unterminated string", InComponent("start group name = \"G\n"), 2,
     "unterminated string: expected a closing '\"'"},
    {"unknown escape", InComponent("\nstart group name = \"G\\q\"\n"), 3, "unknown escape \"\\q\""},
    {"attribute closed as a group",
     InComponent("start group name = \"G\" class = \"X|G|1\" id = 1\n"
                 "start attribute name = \"a\" id = 1 type = integer\nend group\n"),
     4, "expected \"attribute\", found \"group\""},
    {"string value longer than its type",
     InComponent("start group name = \"G\" class = \"X|G|1\" id = 1\n"
                 "start attribute name = \"a\" id = 1 type = string(4)\n"
                 "value = \"12345\" end attribute end group\n"),
     4, "5 characters, more than the 4 its type allows"},
    {"text that is not in the enumeration",
     InComponent("start group name = \"G\" class = \"X|G|1\" id = 1\n"
                 "start attribute name = \"a\" id = 1 type = start enum 1 = \"on\" end enum\n"
                 "value = \"off\" end attribute end group\n"),
     4, "\"off\" is not a value of the enumeration"},
    {"type naming no enumeration",
     InComponent("start group name = \"G\" class = \"X|G|1\" id = 1\n"
                 "start attribute name = \"a\" id = 1 type = \"Shades\" end attribute end group\n"),
     3, "\"Shades\" is neither a type nor an enumeration"},
    {"key naming no attribute",
     InComponent("start group name = \"G\" class = \"X|G|1\" id = 1\nkey = 2\n" +
                 std::string(kAttribute1) + "end group\n"),
     3, "key attribute 2 is not an attribute of group 1"},
    {"two groups of one class that differ",
     InComponent("start group name = \"G\" class = \"X|G|1\" id = 1\n" + std::string(kAttribute1) +
                 "end group\nstart group name = \"H\" class = \"X|G|1\" id = 2\n"
                 "start attribute name = \"a\" id = 1 type = string(3) end attribute\n"
                 "end group\n"),
     5, "another type for attribute 1"},
    {"UCS-2 text", "\xFE\xFF\0s\0t", 1, "UCS-2"},
    {"octal number with a digit 9",
     InComponent("start group name = \"G\" class = \"X|G|1\" id = 09\n"), 2,
     "malformed number \"09\" (a leading 0 makes it octal)"},
    {"text after the component", InComponent("") + "start group\n", 3,
     "expected end of file after \"end component\""},
    {"value naming an undeclared path",
     InComponent("start group name = \"G\" class = \"X|G|1\" id = 1\n"
                 "start attribute name = \"a\" id = 1 type = integer\n"
                 "value = * \"nowhere\" end attribute end group\n"),
     4, "the path \"nowhere\", which is not declared"},
    {"number above 64 bits", InComponent("\nstart group id = 99999999999999999999\n"), 3,
     "does not fit in 64 bits"},
    {"group id above 32 bits", InComponent("start group id = 0x100000000\n"), 2,
     "a group id must be from 1 to 2147483647"},
    {"no start component", "name = \"C\"\n", 1, "expected \"start component\", found \"name\""},
    {"number for a string attribute",
     InComponent("start group name = \"G\" class = \"X|G|1\" id = 1\n"
                 "start attribute name = \"a\" id = 1 type = string(4)\n"
                 "value = 12 end attribute end group\n"),
     4, "expected a string value, found the number 12"},
    {"table row with too many values",
     InComponent("start group name = \"G\" class = \"X|G|1\" key = 1\n" + std::string(kAttribute1) +
                 "end group\nstart table id = 3 class = \"X|G|1\"\n{1,\n2}\nend table\n"),
     7, "more values than the 1 attributes"},
    {"end of file inside a group", "start component name = \"C\"\nstart group\n  name = \"G\"", 3,
     "found end of file"},
    {"component without a name", "start component\nend component\n", 1,
     "the component has no \"name\" statement"},
    {"statement twice", InComponent("description = \"a\"\ndescription = \"b\"\n"), 3,
     "a second \"description\" statement in this component"},
    {"unexpected character", InComponent("\n\n  @\n"), 4, "unexpected character '@'"},
    {"attribute without a type",
     InComponent("start group name = \"G\" class = \"X|G|1\" id = 1\n"
                 "start attribute name = \"a\" id = 1 end attribute end group\n"),
     3, "the attribute has no \"type\" statement"},
};

// GoogleTest finds this overload by its signature and prints the case's short name; without it, a
// failure would show the struct as raw bytes.
void PrintTo(const BrokenCase& c, std::ostream* out) { *out << c.what; }

class BrokenMif : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenMif, NamesFileLineAndWhatWasExpected) {
  const BrokenCase& c = GetParam();
  auto parsed = ParseMif(c.text, "broken.mif");
  // Fatal, because the lines below read the error, which exists only after a refusal.
  ASSERT_FALSE(parsed.ok()) << c.what;
  const Error& error = parsed.error();
  EXPECT_EQ(error.file, "broken.mif");
  EXPECT_EQ(error.line, c.line) << error.message;
  // Searches for a part of the message, so the wording around it may change without breaking the
  // case.
  EXPECT_NE(error.message.find(c.message), std::string::npos) << error.message;
  EXPECT_EQ(error.kind, c.kind);
  // `rfind` with position 0 can match only at the start, so this checks a prefix such as
  // "broken.mif:4: ".
  EXPECT_EQ(error.ToString().rfind("broken.mif:" + std::to_string(c.line) + ": ", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, BrokenMif, ::testing::ValuesIn(kBrokenCases));

std::string Repeat(const std::string& text, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += text;
  return out;
}

std::string Groups(int count) {
  std::string out;
  for (int i = 1; i <= count; ++i) {
    out += "start group name = \"G\" class = \"X|G" + std::to_string(i) +
           "|1\" id = " + std::to_string(i) + "\nend group\n";
  }
  return out;
}

struct LimitCase {
  const char* what;
  MifLimits limits;
  std::string text;
  int line;
  const char* message;
};

// Lowers a single limit, chosen by member pointer, and leaves the others at their defaults, so
// that a case can fail on no other limit.
MifLimits With(std::size_t MifLimits::*field, std::size_t value) {
  MifLimits limits;
  limits.*field = value;
  return limits;
}

const LimitCase kLimitCases[] = {
    {"file size", With(&MifLimits::max_file_bytes, 40), InComponent("\n\n\n\n\n"), 7,
     "larger than the 40 bytes"},
    {"string length", With(&MifLimits::max_string_bytes, 8),
     InComponent("description = \"1234\"\n  \"56789\"\n"), 3, "longer than the 8 bytes"},
    {"groups", With(&MifLimits::max_groups, 2), InComponent(Groups(3)), 6,
     "more than 2 groups and tables"},
    {"attributes", With(&MifLimits::max_attributes, 2),
     InComponent("start group name = \"G\" class = \"X|G|1\" id = 1\n" + std::string(kAttribute1) +
                 "start attribute name = \"b\" id = 2 type = integer end attribute\n"
                 "start attribute name = \"c\" id = 3 type = integer end attribute\n"),
     5, "more than 2 attributes in one group"},
    {"enumeration items", With(&MifLimits::max_enum_items, 3),
     InComponent("start enum name = \"E\"\n1 = \"a\"\n2 = \"b\"\n3 = \"c\"\n4 = \"d\"\n"), 6,
     "more than 3 items in one enumeration"},
    {"table rows", With(&MifLimits::max_table_rows, 2),
     InComponent("start group name = \"G\" class = \"X|G|1\" key = 1\n" + std::string(kAttribute1) +
                 "end group\nstart table id = 3 class = \"X|G|1\"\n{1}\n{2}\n{3}\n"),
     8, "more than 2 rows in one table"},
};

void PrintTo(const LimitCase& c, std::ostream* out) { *out << c.what; }

class MifLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(MifLimit, RefusesWithFileAndLine) {
  const LimitCase& c = GetParam();
  auto parsed = ParseMif(c.text, "big.mif", c.limits);
  ASSERT_FALSE(parsed.ok()) << c.what;
  // Passing a bound has its own error kind, which lets a caller tell it from a syntax error.
  EXPECT_EQ(parsed.error().kind, ErrorKind::kLimit) << parsed.error().message;
  EXPECT_EQ(parsed.error().file, "big.mif");
  EXPECT_EQ(parsed.error().line, c.line) << parsed.error().message;
  EXPECT_NE(parsed.error().message.find(c.message), std::string::npos) << parsed.error().message;
}

INSTANTIATE_TEST_SUITE_P(Cases, MifLimit, ::testing::ValuesIn(kLimitCases));

TEST(MifParser, RefusesAnOversizedFileWithoutReadingItAll) {
  ntorsa_testing::TemporaryDirectory temporary("mif");
  // With an empty path, the file below would be created in the working directory.
  ASSERT_FALSE(temporary.path().empty());
  const std::filesystem::path& directory = temporary.path();
  std::filesystem::path path = directory / "huge.mif";
  {
    // The inner block closes the stream, so the text is written out before the parser opens the
    // file.
    std::ofstream out(path);
    // A well-formed component of 27 + 100 * 11 + 14 = 1141 bytes, mostly comments, so its size is
    // the only reason to refuse it.
    out << InComponent(Repeat("// padding\n", 100));
  }
  MifLimits limits;
  limits.max_file_bytes = 64;
  auto parsed = ParseMifFile(path, limits);
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().kind, ErrorKind::kLimit);
  // For a host file the error carries the path as given, not just the file's name.
  EXPECT_EQ(parsed.error().file, path.string());
  auto missing = ParseMifFile(path.parent_path() / "absent.mif");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message.find("cannot open"), std::string::npos);
  // A directory exists but is no regular file, and gets a message of its own, apart from that of
  // the absent file.
  auto folder = ParseMifFile(directory);
  ASSERT_FALSE(folder.ok());
  EXPECT_NE(folder.error().message.find("not a regular file"), std::string::npos);
}

}  // namespace
}  // namespace sl

namespace sl {
namespace {

// Gives an empty string when the file cannot be read; the tests below assert that it is not empty
// before they use it.
std::string ReadVarOrsa() {
  auto text = ReadMifText(NTORSA_VARORSA_MIF);
  return text.ok() ? *text : std::string();
}

// The highest line an error may name. An empty text has 1 line, and a text ending in a line break
// counts the empty line after it, where the end of the file can be reported.
int Lines(const std::string& text) {
  return 1 + static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// Every cut of a real file is refused, and the error points into the text that was given.
TEST(MifParserRobustness, EveryTruncationIsRefusedWithALineInTheText) {
  const std::string text = ReadVarOrsa();
  ASSERT_FALSE(text.empty());
  // Cuts stop short of the last "end component", so none of them holds a complete component.
  const std::size_t end = text.rfind("end component");
  for (std::size_t size = 0; size < end; size += 61) {
    std::string cut = text.substr(0, size);
    auto parsed = ParseMif(cut, "cut.mif");
    // Ends the test at the first accepted cut, as there would be no error to look at.
    ASSERT_FALSE(parsed.ok()) << "accepted a cut at byte " << size;
    EXPECT_GE(parsed.error().line, 1);
    EXPECT_LE(parsed.error().line, Lines(cut)) << parsed.error().message;
  }
}

// Bytes that matter to the lexer, dropped into every part of a real file, never make the
// parser read outside its text or report a line that is not there.
TEST(MifParserRobustness, StrayBytesGiveErrorsNotCrashes) {
  const std::string text = ReadVarOrsa();
  ASSERT_FALSE(text.empty());
  // Characters that can open or close a string, start an escape, end a row, stand for a value or
  // change the base of a number, and a NUL inside the text.
  const char kStray[] = {'"', '\\', '}', '\0', '*', '0'};
  int refused = 0;
  for (std::size_t at = 0; at < text.size(); at += 211) {
    for (char stray : kStray) {
      std::string changed = text;
      // Overwrites a byte instead of inserting one, so the length stays the same. A lost line
      // break makes the text one line shorter, which is why the bound below is counted on
      // `changed`.
      changed[at] = stray;
      auto parsed = ParseMif(changed, "stray.mif");
      // A stray byte may land in a comment or a string and leave the text well formed, so being
      // accepted is not a failure.
      if (parsed.ok()) continue;
      ++refused;
      EXPECT_GE(parsed.error().line, 1);
      EXPECT_LE(parsed.error().line, Lines(changed)) << parsed.error().message;
      EXPECT_FALSE(parsed.error().message.empty());
    }
  }
  // Without this the test would also pass if every changed text were accepted and no error ever
  // checked.
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace sl
