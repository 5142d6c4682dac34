// The protocol blocks in a run's result: questions (@@ASK@@), file-operation blocks
// (@@FRW_APPLY@@ … @@END_APPLY@@) and key blocks (@@FRW_VAULT@@ … @@END_VAULT@@), the
// embedded data URIs and front matter, and the outcome row a successful run with that
// result gets. The row must agree with what the block finders say; the keys read from the
// vault blocks are whole, and their redaction leaves no block.
#include "engine/outcome.hpp"
#include "engine/prompt.hpp"
#include "foundation/text.hpp"
#include "vault/texts.hpp"
#include "vault/vault.hpp"

#include <cstdint>

using namespace mossdeck;
using namespace mossdeck::engine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Results reach the finders as valid UTF-8, from the JSON of the stream.
  std::string result = text::valid_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
  bool apply = has_apply_block(result), vault = has_vault_block(result);
  auto applies = apply_blocks(result), vaults = vault_blocks(result);
  if (apply != !applies.empty() || vault != !vaults.empty()) __builtin_trap();
  for (const auto& b : applies)
    if (result.find(b) == std::string::npos) __builtin_trap();
  for (const auto& b : vaults)
    if (result.find(b) == std::string::npos) __builtin_trap();
  // Every key of the vault blocks has a name and a value, and the redaction the approval
  // writes onto the card leaves no block behind.
  for (const auto& op : vault::parse_vault_ops(result))
    if (op.name.empty() || op.value.empty()) __builtin_trap();
  if (has_vault_block(vault_re().replace_all(result, vault::REDACTED_BLOCK))) __builtin_trap();
  auto ask = parse_ask(result);
  strip_datauris(result);
  strip_frontmatter(result);

  RunEnd end;
  end.result = result;
  Outcome o = classify(end, [](const std::string&) { return false; });
  if (text::is_blank(result)) {
    if (o.row != 10) __builtin_trap();
  } else if (vault) {
    if (o.row != 5) __builtin_trap();
  } else if (apply) {
    if (o.row != 6) __builtin_trap();
  } else if (ask) {
    if (o.row != 7 || o.question != *ask) __builtin_trap();
  } else if (o.row != 9) {
    __builtin_trap();
  }
  return 0;
}
