// The compiler's case table: each testdata/NAME.json is compiled and compared with NAME.want,
// which holds either the compiled Config (typed messages shown decoded, in text format) or
// "error: " and the whole error text.
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/common/serial/typed_message.h"
#include "ext/tools/conf/serial/loader.h"

namespace norrix::tools::conf {
namespace {

namespace fs = std::filesystem;
namespace pb = google::protobuf;

// This file's directory. __FILE__ may be relative to the build directory (ccache rewrites paths),
// which is where the test binary lives.
fs::path SourceDir() {
  fs::path file(__FILE__);
  if (file.is_relative()) file = fs::read_symlink("/proc/self/exe").parent_path() / file;
  return file.parent_path();
}

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Text format in which every TypedMessage shows its decoded value.
void Expand(const pb::Message& m, int indent, std::string& out) {
  std::vector<const pb::FieldDescriptor*> fields;
  m.GetReflection()->ListFields(m, &fields);
  std::string pad(indent, ' ');
  for (const auto* f : fields) {
    int n = f->is_repeated() ? m.GetReflection()->FieldSize(m, f) : 1;
    for (int i = 0; i < n; ++i) {
      if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) {
        std::string v;
        pb::TextFormat::PrintFieldValueToString(m, f, f->is_repeated() ? i : -1, &v);
        out += pad + f->name() + ": " + v + "\n";
        continue;
      }
      const pb::Message& sub = f->is_repeated() ? m.GetReflection()->GetRepeatedMessage(m, f, i)
                                                : m.GetReflection()->GetMessage(m, f);
      out += pad + f->name() + " {\n";
      if (auto* typed = dynamic_cast<const ::norrix::serial::TypedMessage*>(&sub)) {
        out += pad + "  [" + typed->type() + "] {\n";
        auto inner = ::norrix::serial::GetInstance(*typed);
        if (inner) {
          Expand(**inner, indent + 4, out);
        } else {
          out += pad + "    undecodable\n";
        }
        out += pad + "  }\n";
      } else {
        Expand(sub, indent + 2, out);
      }
      out += pad + "}\n";
    }
  }
}

std::string Compile(const std::string& document) {
  auto config = serial::LoadJSONConfig(document);
  if (!config) return "error: " + config.error().String() + "\n";
  std::string out;
  Expand(*config, 0, out);
  return out;
}

TEST(ConfigCasesTest, EveryCaseCompilesAsExpected) {
  fs::path dir = SourceDir() / "testdata";
  ::setenv("NORRIX_CONF_TEST_PORTS", "1000-2000", 1);
  ::setenv("NORRIX_CONF_TEST_DIR", dir.c_str(), 1);
  // Certificate files are named relative to the cases, as norrixctl reads them relative to its
  // working directory.
  fs::path cwd = fs::current_path();
  fs::current_path(dir);
  int cases = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".json") continue;
    ++cases;
    fs::path want = entry.path();
    want.replace_extension(".want");
    std::string got = Compile(Read(entry.path()));
    if (std::getenv("NORRIX_UPDATE_CASES") != nullptr) std::ofstream(want) << got;
    EXPECT_EQ(got, Read(want)) << entry.path().filename();
  }
  fs::current_path(cwd);
  EXPECT_GT(cases, 0) << "no cases in " << dir;
}

}  // namespace
}  // namespace norrix::tools::conf
