/*
 * Loads copies of the process's math library under other names to test the lookup, the export
 * check and the load counting. The fixture gives each test a folder of its own and calls
 * LoadLibraryFromFolder on it directly. The last test goes through LoadLibraryA and the folder in
 * the state directory instead. Refusals are checked by their error code, with the last error
 * cleared first where an older one could be mistaken for it.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "settings/state_directory.h"
#include "tests/support/temporary_directory.h"
#include "win32/src/library_loader.h"
#include "windows.h"

namespace {

namespace fs = std::filesystem;

// Any real shared library will do as a library to load: the process's own math library.
fs::path SampleLibrary() {
  // RTLD_NOLOAD gives a handle only if the library is already in the process; otherwise the next
  // line loads it.
  void* handle = ::dlopen("libm.so.6", RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) handle = ::dlopen("libm.so.6", RTLD_NOW);
  struct link_map* map = nullptr;
  if (handle == nullptr || ::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0) return {};
  // The loader's link map holds the path the library was loaded from. On failure the path returned
  // is empty, which SetUp checks.
  return map->l_name;
}

class LibraryFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.path().empty());
    folder_ = root_.path() / "lib";
    // The mode of a new directory depends on the umask, so it is then set outright: a folder
    // writable by the group would make every load fail.
    fs::create_directory(folder_);
    ::chmod(folder_.c_str(), 0755);
    sample_ = SampleLibrary();
    ASSERT_FALSE(sample_.empty());
  }
  // The mode is set after the copy, because copy_file carries over the permissions of the sample.
  // The default gives write access to the owner only.
  void Install(const std::string& name, mode_t mode = 0644) {
    fs::copy_file(sample_, folder_ / name, fs::copy_options::overwrite_existing);
    ::chmod((folder_ / name).c_str(), mode);
  }
  HMODULE Load(const char* name) { return win32::LoadLibraryFromFolder(folder_, name); }

  ntorsa_testing::TemporaryDirectory root_{"library-test"};
  fs::path folder_, sample_;
};

TEST_F(LibraryFolderTest, LoadsByNameWithWindowsExtensionAndCaseRules) {
  Install("varmath.dll");
  // The four names cover an exact match, the added extension, a difference in case, and both
  // together: "VARMATH" becomes "VARMATH.dll" and then matches without regard to case.
  for (const char* name : {"varmath.dll", "varmath", "VarMath.DLL", "VARMATH"}) {
    SCOPED_TRACE(name);
    HMODULE module = Load(name);
    ASSERT_NE(module, nullptr) << GetLastError();
    EXPECT_NE(GetProcAddress(module, "cos"), nullptr);
    EXPECT_TRUE(FreeLibrary(module));
  }
  // A trailing dot means "no extension": the file would have to be called "varmath".
  SetLastError(0);
  EXPECT_EQ(Load("varmath."), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST_F(LibraryFolderTest, RefusesWhatCouldBePlantedOrIsNoLibrary) {
  Install("open.dll", 0666);
  Install("group.dll", 0664);
  // A directory can be opened for reading, so it is the regular file check that refuses it.
  fs::create_directory(folder_ / "folder.dll");
  // O_NOFOLLOW makes the open itself fail here, with an error other than ENOENT, hence access
  // denied and not a missing module.
  fs::create_symlink(sample_, folder_ / "link.dll");
  // This one passes the owner and mode checks and fails only in dlopen.
  std::ofstream(folder_ / "text.dll") << "not a library\n";
  // The names with a separator, a colon or ".." are refused before the folder is opened, even
  // "../lib/open.dll", which leads to an existing file.
  const struct {
    const char* name;
    DWORD error;
  } kCases[] = {
      {"open.dll", ERROR_ACCESS_DENIED},
      {"group.dll", ERROR_ACCESS_DENIED},
      {"folder.dll", ERROR_ACCESS_DENIED},
      {"link.dll", ERROR_ACCESS_DENIED},
      {"text.dll", ERROR_MOD_NOT_FOUND},
      {"absent.dll", ERROR_MOD_NOT_FOUND},
      {"", ERROR_INVALID_NAME},
      {"../lib/open.dll", ERROR_INVALID_NAME},
      {"sub/x.dll", ERROR_INVALID_NAME},
      {"sub\\x.dll", ERROR_INVALID_NAME},
      {"c:x.dll", ERROR_INVALID_NAME},
      {"..", ERROR_INVALID_NAME},
  };
  for (const auto& c : kCases) {
    SetLastError(0);
    EXPECT_EQ(Load(c.name), nullptr) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
  }
}

TEST_F(LibraryFolderTest, RefusesAFolderOthersCanWriteOrThatIsMissing) {
  Install("varmath.dll");
  // 0775 lets only the group write and 0757 only others, so either bit alone must be enough for a
  // refusal.
  for (mode_t mode : {0777, 0775, 0757}) {
    ::chmod(folder_.c_str(), mode);
    SetLastError(0);
    EXPECT_EQ(Load("varmath.dll"), nullptr) << std::oct << mode;
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }
  SetLastError(0);
  EXPECT_EQ(win32::LoadLibraryFromFolder(root_.path() / "none", "varmath.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST_F(LibraryFolderTest, FindsOnlyTheModulesOwnExports) {
  Install("varmath.dll");
  HMODULE module = Load("varmath.dll");
  ASSERT_NE(module, nullptr);
  // malloc comes from a library the module depends on, not from the module.
  for (const char* name : {"malloc", "no_such_entry_point"}) {
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(module, name), nullptr) << name;
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  }
  SetLastError(0);
  // A pointer value of 7 is within the ordinal range, so it is refused before anything reads it as
  // a string.
  EXPECT_EQ(GetProcAddress(module, reinterpret_cast<LPCSTR>(7)), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  EXPECT_TRUE(FreeLibrary(module));
}

TEST_F(LibraryFolderTest, EveryLoadIsFreedOnceAndUnknownModulesAreRefused) {
  Install("varmath.dll");
  HMODULE first = Load("varmath.dll");
  // dlopen returns the same handle for a file already loaded, so the module's count is now 2 and
  // two frees are due.
  HMODULE second = Load("varmath.dll");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_TRUE(FreeLibrary(first));
  EXPECT_NE(GetProcAddress(first, "cos"), nullptr);  // one load still holds it
  EXPECT_TRUE(FreeLibrary(first));
  // A module whose count has dropped to zero, a null one, and an address that was never handed
  // out.
  for (HMODULE bogus : {first, static_cast<HMODULE>(nullptr), reinterpret_cast<HMODULE>(&first)}) {
    SetLastError(0);
    EXPECT_FALSE(FreeLibrary(bogus));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(bogus, "cos"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
}

// LoadLibraryA itself: the machine's library folder in the state directory, nothing else.
TEST(LoadLibraryTest, LooksOnlyInTheMachinesLibraryFolder) {
  fs::path folder = ntorsa::settings::StateDirectory() / "lib";
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0755);
  fs::copy_file(SampleLibrary(), folder / "statemath.dll", fs::copy_options::overwrite_existing);
  ::chmod((folder / "statemath.dll").c_str(), 0644);

  ntorsa_testing::TemporaryDirectory cwd("library-cwd");
  ASSERT_FALSE(cwd.path().empty());
  const fs::path& elsewhere = cwd.path();
  // A loadable library is placed in the current directory, which LD_LIBRARY_PATH also names, so
  // the later failure to find it shows that neither place is searched.
  fs::copy_file(SampleLibrary(), elsewhere / "cwdmath.dll");
  // The working directory belongs to the whole process and is put back at the end. The checks in
  // between use EXPECT, which carries on after a failure, so the restoring lines are still
  // reached.
  fs::path saved = fs::current_path();
  fs::current_path(elsewhere);
  ::setenv("LD_LIBRARY_PATH", elsewhere.c_str(), 1);

  HMODULE module = LoadLibraryA("statemath.dll");
  EXPECT_NE(module, nullptr);
  EXPECT_TRUE(FreeLibrary(module));
  SetLastError(0);
  EXPECT_EQ(LoadLibraryA("cwdmath.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  // The file exists, but the '/' in its path gets the name refused before any folder is looked at.
  std::string absolute = (elsewhere / "cwdmath.dll").string();
  SetLastError(0);
  EXPECT_EQ(LoadLibraryA(absolute.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  SetLastError(0);
  EXPECT_EQ(LoadLibraryA(nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  ::unsetenv("LD_LIBRARY_PATH");
  fs::current_path(saved);
}

}  // namespace
