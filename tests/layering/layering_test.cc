// The house's layering rule, read from the code's own includes: every file includes only its
// own floor and the floors below it, production code includes no test support, and no two
// folders include each other, however long the way round. The floors are ARCHITECTURE.md's.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Floor {
  const char* place;  // a folder (ending in '/') or a file, from the top of the tree
  int level;
  const char* name;
};

// The longest place that holds a file gives its floor.
constexpr Floor kFloors[] = {
    {"base/", 0, "the common floor"},
    {"settings/", 0, "the common floor"},
    {"logging/", 0, "the common floor"},
    {"cli/", 0, "the common floor"},
    {"dmiapi/include/dmi_blocks.h", 0, "the common floor (the DMI interface's blocks)"},
    {"machine/", 1, "the machine"},
    {"win32/", 2, "win32"},
    {"servicelayer/", 3, "the Service Layer"},
    {"dmiapi/", 4, "DMIAPI32"},
    {"amslib/", 4, "amslib"},
    {"kernel/", 5, "the service's kernel"},
    {"ci/", 6, "the instrumentation"},
    {"inventory/", 7, "the service's rooms"},
    {"dmi/", 7, "the service's rooms"},
    {"monitor/", 7, "the service's rooms"},
    {"service/", 8, "the service's host"},
    {"inventory/tool/", 9, "the tools"},
    {"tools/", 9, "the tools"},
    {"bench/", 9, "the tools"},
};

std::string Relative(const fs::path& path) {
  return fs::relative(path, NTORSA_SOURCE_DIR).generic_string();
}

const Floor* FloorOf(const std::string& file) {
  const Floor* found = nullptr;
  for (const Floor& floor : kFloors) {
    std::string_view place = floor.place;
    bool holds = place.back() == '/' ? file.starts_with(place) : file == place;
    if (holds && (found == nullptr || place.size() > std::string_view(found->place).size())) {
      found = &floor;
    }
  }
  return found;
}

// Tests, their fixtures and fuzzers stand above everything they test.
bool IsTestSupport(const std::string& file) {
  std::string name = fs::path(file).filename().string();
  return file.starts_with("tests/") || file.starts_with("fuzz/") ||
         file.find("/testing/") != std::string::npos || name.find("_test") != std::string::npos ||
         name.find("test_util") != std::string::npos;
}

// Benchmarks are held to the floors but may use test fixtures.
bool IsBenchmark(const std::string& file) {
  return file.find("_benchmark") != std::string::npos || file.find("/bench/") != std::string::npos;
}

struct Tree {
  std::vector<std::string> files;         // sources and headers, from the top
  std::vector<std::string> include_dirs;  // folders named include
};

Tree ReadTree() {
  Tree tree;
  fs::path top = NTORSA_SOURCE_DIR;
  for (auto entry = fs::recursive_directory_iterator(top); entry != fs::end(entry); ++entry) {
    std::string name = entry->path().filename().string();
    if (entry->is_directory()) {
      // Build trees, the repository and the fuzzers' inputs hold no source of ours.
      if (name.starts_with(".") || name.starts_with("build") || name == "node_modules" ||
          name == "corpus" || name == "regressions") {
        entry.disable_recursion_pending();
      } else if (name == "include") {
        tree.include_dirs.push_back(Relative(entry->path()));
      }
      continue;
    }
    std::string extension = entry->path().extension().string();
    if (extension == ".h" || extension == ".cc" || extension == ".c") {
      tree.files.push_back(Relative(entry->path()));
    }
  }
  std::sort(tree.files.begin(), tree.files.end());
  return tree;
}

// Where `#include "included"` of `file` leads, as the build's include paths find it.
std::optional<std::string> Resolve(const Tree& tree, const std::string& file,
                                   const std::string& included) {
  fs::path top = NTORSA_SOURCE_DIR;
  std::vector<fs::path> candidates = {fs::path(file).parent_path() / included, included};
  for (const std::string& dir : tree.include_dirs) candidates.push_back(fs::path(dir) / included);
  for (const fs::path& candidate : candidates) {
    if (fs::is_regular_file(top / candidate)) {
      return candidate.lexically_normal().generic_string();
    }
  }
  return std::nullopt;
}

struct Include {
  std::string from;
  std::string to;
};

std::vector<Include> ReadIncludes(const Tree& tree) {
  static const std::regex kInclude(R"re(^\s*#\s*include\s*"([^"]+)")re");
  std::vector<Include> includes;
  for (const std::string& file : tree.files) {
    std::ifstream in(fs::path(NTORSA_SOURCE_DIR) / file);
    std::string line;
    std::smatch match;
    while (std::getline(in, line)) {
      if (!std::regex_search(line, match, kInclude)) continue;
      if (auto to = Resolve(tree, file, match[1].str())) includes.push_back({file, *to});
    }
  }
  return includes;
}

class LayeringTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tree_ = new Tree(ReadTree());
    includes_ = new std::vector<Include>(ReadIncludes(*tree_));
  }
  static void TearDownTestSuite() {
    delete includes_;
    delete tree_;
  }
  static Tree* tree_;
  static std::vector<Include>* includes_;
};

Tree* LayeringTest::tree_ = nullptr;
std::vector<Include>* LayeringTest::includes_ = nullptr;

TEST_F(LayeringTest, TheTreeIsRead) {
  // A checker that reads nothing passes everything.
  EXPECT_GT(tree_->files.size(), 300u);
  EXPECT_GT(includes_->size(), 1000u);
}

TEST_F(LayeringTest, EveryFileStandsOnAFloor) {
  for (const std::string& file : tree_->files) {
    if (IsTestSupport(file)) continue;
    EXPECT_NE(FloorOf(file), nullptr)
        << file << " is on no floor: give its folder one in this test and ARCHITECTURE.md";
  }
}

TEST_F(LayeringTest, NoArrowPointsUp) {
  for (const Include& include : *includes_) {
    if (IsTestSupport(include.from)) continue;
    if (IsTestSupport(include.to)) {
      EXPECT_TRUE(IsBenchmark(include.from))
          << include.from << " includes the test support " << include.to;
      continue;
    }
    const Floor* from = FloorOf(include.from);
    const Floor* to = FloorOf(include.to);
    if (from == nullptr || to == nullptr) continue;  // told by EveryFileStandsOnAFloor
    EXPECT_LE(to->level, from->level)
        << include.from << " (" << from->name << ", floor " << from->level << ") includes "
        << include.to << " (" << to->name << ", floor " << to->level
        << "): an arrow back up. Move what both need to the floor below them.";
  }
}

TEST_F(LayeringTest, NoFoldersIncludeEachOther) {
  // Folder to folder, production code only; each arrow keeps one include that makes it.
  std::map<std::string, std::map<std::string, const Include*>> arrows;
  for (const Include& include : *includes_) {
    if (IsTestSupport(include.from) || IsTestSupport(include.to)) continue;
    std::string from = fs::path(include.from).parent_path().generic_string();
    std::string to = fs::path(include.to).parent_path().generic_string();
    if (from != to) arrows[from].emplace(to, &include);
  }
  // Depth-first: a folder met again while it is on the way is a cycle.
  std::map<std::string, int> state;  // 1: on the way, 2: done
  std::vector<std::string> way;
  std::function<void(const std::string&)> visit = [&](const std::string& folder) {
    state[folder] = 1;
    way.push_back(folder);
    for (const auto& [next, include] : arrows[folder]) {
      if (state[next] == 1) {
        std::string cycle;
        auto start = std::find(way.begin(), way.end(), next);
        for (auto it = start; it != way.end(); ++it) cycle += *it + " -> ";
        ADD_FAILURE() << "folders include each other: " << cycle << next << " (closed by "
                      << include->from << " including " << include->to << ")";
      } else if (state[next] == 0) {
        visit(next);
      }
    }
    way.pop_back();
    state[folder] = 2;
  };
  for (const auto& [folder, targets] : arrows) {
    if (state[folder] == 0) visit(folder);
  }
}

}  // namespace
