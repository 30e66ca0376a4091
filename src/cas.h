#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillmark::cas {

// CAConfig is one certification authority of the inventory, identified by its name alone.
struct CAConfig {
  std::string name;
  std::string base_url;
  std::optional<std::string> domain;
  std::string auth_type = "ntlm";
  std::optional<std::string> default_template;
  std::optional<std::string> description;
  std::string role = "issuing";
  std::optional<std::string> parent;
  bool verify_tls = true;
  std::optional<std::string> added_at;
};

// set_config_dir fixes the folder of cas.json for the life of the process (at start).
void set_config_dir(const std::filesystem::path& dir);
std::filesystem::path config_dir();
// config_file returns the folder set at start joined with "cas.json".
std::filesystem::path config_file();

// list_cas returns every record of the inventory in file order. Throws Error{InvalidArgument}
// when the document or a record has a shape that is not an inventory.
std::vector<CAConfig> list_cas();

// get_ca returns the first record named exactly `name`, or nothing.
std::optional<CAConfig> get_ca(const std::string& name);

// save_ca stamps `added_at` when it is empty, then replaces every record of that name in place,
// or appends the record when there is none. Throws Error{IoError} when the file can't be written.
void save_ca(CAConfig& record);

// delete_ca removes every record named `name`; false (and no write) when there was none.
bool delete_ca(const std::string& name);

// seed_default_topology saves the default offline root and two issuing CAs when the inventory
// is empty.
void seed_default_topology();

// load_blob reads the inventory document. A missing file reads as {"cas": []}; a file that
// can't be parsed is first set aside as "cas.json.corrupt-<UTC timestamp>" and then reads as
// {"cas": []}, so the operator's records are never silently overwritten.
nlohmann::ordered_json load_blob();

// save_blob writes the document whole, atomically: a temporary file in the same folder, flushed
// to disk, renamed over cas.json.
void save_blob(const nlohmann::ordered_json& document);

// dump_document returns the document in the inventory file's form: two-space indent, pure ASCII
// with lower-case \u escapes, no trailing line feed.
std::string dump_document(const nlohmann::ordered_json& document);

}  // namespace quillmark::cas
