// The build step that embeds the front end: compresses every file of an export folder with
// Brotli into one blob and writes the generated table that the program looks files up in.
//   qv_gui_embed <export folder> <table.cpp> <blob.bin> <function> <symbol>

#include <cstdio>
#include <string>

#include "quarvelline/base/files.h"
#include "quarvelline/gui/assets.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: qv_gui_embed <export folder> <table.cpp> <blob.bin> <function> <symbol>\n");
    return 2;
  }
  auto& fs = qv::files::real_file_system();
  auto set = qv::gui::BuiltAssetSet::build(fs, argv[1]);
  if (!set) {
    std::fprintf(stderr, "qv_gui_embed: %s\n", set.error().message().c_str());
    return 1;
  }
  const std::string blob = set->blob();
  if (auto s = qv::files::write_atomic(fs, argv[3], blob); !s) {
    std::fprintf(stderr, "qv_gui_embed: %s\n", s.error().message().c_str());
    return 1;
  }
  if (auto s = qv::files::write_atomic(fs, argv[2], set->generated_source(argv[4], argv[5])); !s) {
    std::fprintf(stderr, "qv_gui_embed: %s\n", s.error().message().c_str());
    return 1;
  }
  std::printf("qv_gui_embed: %zu files, %zu distinct contents, %zu compressed bytes\n", set->table().entries.size(),
              set->content_count(), blob.size());
  return 0;
}
