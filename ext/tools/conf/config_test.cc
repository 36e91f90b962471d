// The compiler's case table: each testdata/NAME.json is compiled and compared with NAME.want,
// which holds either the compiled Config (typed messages shown decoded, in text format) or
// "error: " and the whole error text. The data files that cases name are made from
// testdata/assets: each NAME.txtpb there starts with a "# <message type>" line, holds that
// message in text format, and is written serialized as NAME into the asset directory, whose path
// reads "<assets>" in the expected texts.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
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

void Expand(const pb::Message& m, int indent, std::string& out);

// Entry i of field f (i ignored for a single field).
void Field(const pb::Message& m, const pb::FieldDescriptor* f, int i, int indent,
           std::string& out) {
  std::string pad(indent, ' ');
  if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) {
    std::string v;
    pb::TextFormat::PrintFieldValueToString(m, f, f->is_repeated() ? i : -1, &v);
    out += pad + f->name() + ": " + v + "\n";
    return;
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

// Text format in which every TypedMessage shows its decoded value; map entries sorted (their
// order in the message is not fixed).
void Expand(const pb::Message& m, int indent, std::string& out) {
  std::vector<const pb::FieldDescriptor*> fields;
  m.GetReflection()->ListFields(m, &fields);
  for (const auto* f : fields) {
    int n = f->is_repeated() ? m.GetReflection()->FieldSize(m, f) : 1;
    std::vector<std::string> entries(n);
    for (int i = 0; i < n; ++i) Field(m, f, i, indent, entries[i]);
    if (f->is_map()) std::sort(entries.begin(), entries.end());
    for (const auto& e : entries) out += e;
  }
}

std::string Compile(const std::string& document, const std::string& assets) {
  auto config = serial::LoadJSONConfig(document);
  std::string out;
  if (config) {
    Expand(*config, 0, out);
  } else {
    out = "error: " + config.error().String() + "\n";
  }
  for (size_t at; (at = out.find(assets)) != std::string::npos;)
    out.replace(at, assets.size(), "<assets>");
  return out;
}

// A fresh asset directory holding the serialized data files of testdata/assets.
fs::path MakeAssets(const fs::path& source) {
  fs::path dir = fs::path(::testing::TempDir()) / "norrix-conf-cases-assets";
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const auto& entry : fs::directory_iterator(source)) {
    if (entry.path().extension() != ".txtpb") continue;
    std::string text = Read(entry.path());
    std::string type = text.substr(2, text.find('\n') - 2);
    const auto* descriptor = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(type);
    if (descriptor == nullptr) {
      ADD_FAILURE() << entry.path() << ": unknown message type " << type;
      continue;
    }
    std::unique_ptr<pb::Message> message(
        pb::MessageFactory::generated_factory()->GetPrototype(descriptor)->New());
    EXPECT_TRUE(pb::TextFormat::ParseFromString(text, message.get())) << entry.path();
    std::ofstream(dir / entry.path().stem(), std::ios::binary) << message->SerializeAsString();
  }
  return dir;
}

TEST(ConfigCasesTest, EveryCaseCompilesAsExpected) {
  fs::path dir = SourceDir() / "testdata";
  ::setenv("NORRIX_CONF_TEST_PORTS", "1000-2000", 1);
  ::setenv("NORRIX_CONF_TEST_DIR", dir.c_str(), 1);
  std::string assets = MakeAssets(dir / "assets").string();
  ::setenv("NORRIX_LOCATION_ASSET", assets.c_str(), 1);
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
    std::string got = Compile(Read(entry.path()), assets);
    if (std::getenv("NORRIX_UPDATE_CASES") != nullptr) std::ofstream(want) << got;
    EXPECT_EQ(got, Read(want)) << entry.path().filename();
  }
  fs::current_path(cwd);
  EXPECT_GT(cases, 0) << "no cases in " << dir;
  ::unsetenv("NORRIX_LOCATION_ASSET");
}

}  // namespace
}  // namespace norrix::tools::conf
