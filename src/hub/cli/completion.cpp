/*
 * Builds shell completion scripts from the live command tree and registers the help and completion
 * commands. Nodes flattens the tree into a list with one entry for the root and for each visible
 * command reached from it, and a writer for each shell turns that list into text. At completion
 * time the script walks the typed words from the root, moving to a child by name or alias and
 * skipping flags with their values, then offers what belongs to the command it reached. Full paths
 * such as 'tamblo cameras' are the keys that tie the generated lookups together.
 */
#include "hub/cli/completion.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <vector>

#include "base/text.h"

namespace tamblo::cli {
namespace {

struct FlagInfo {
  std::vector<std::string> longs;   // "json", "output"
  std::vector<std::string> shorts;  // "o"
  bool takes_value = false;
  std::string desc;
};

struct SubInfo {
  std::vector<std::string> words;  // name, then aliases
  std::string desc;
  std::string path;  // "tamblo cameras"
};

struct NodeInfo {
  std::string path;
  std::vector<SubInfo> subs;
  std::vector<FlagInfo> flags;
};

// A subcommand with an empty group is hidden from help, and one without a name is an option group
// of the parser; neither can be offered as a word.
bool Visible(const CLI::App* app) { return !app->get_group().empty() && !app->get_name().empty(); }

// Adds a node for app and then, depth first, for its visible subcommands. The path given to the
// recursive call has to be spelled exactly like SubInfo::path, because the scripts take that path
// from the child lookup and use it as the key for the next one.
void Collect(const CLI::App& app, const std::string& path, std::vector<NodeInfo>& out) {
  NodeInfo node{.path = path};
  // With a filter the parser looks at every declared subcommand; without one it returns only those
  // named on the current command line.
  std::vector<const CLI::App*> subs = app.get_subcommands(Visible);
  std::sort(subs.begin(), subs.end(),
            [](const CLI::App* a, const CLI::App* b) { return a->get_name() < b->get_name(); });
  for (const CLI::App* sub : subs) {
    SubInfo info{.words = {sub->get_name()},
                 .desc = sub->get_description(),
                 .path = path + " " + sub->get_name()};
    for (const auto& alias : sub->get_aliases()) info.words.push_back(alias);
    node.subs.push_back(std::move(info));
  }
  for (const CLI::Option* opt : app.get_options()) {
    if (opt->get_positional() || opt->get_group().empty()) continue;
    // A minimum of at least one expected value means the next word belongs to the flag: 0 for a
    // switch like --json, 1 for --output. An option whose value is optional counts as a switch.
    FlagInfo flag{.longs = opt->get_lnames(),
                  .shorts = opt->get_snames(),
                  .takes_value = opt->get_expected_min() > 0,
                  .desc = opt->get_description()};
    if (flag.longs.empty() && flag.shorts.empty()) continue;
    node.flags.push_back(std::move(flag));
  }
  out.push_back(std::move(node));
  for (const CLI::App* sub : subs) Collect(*sub, path + " " + sub->get_name(), out);
}

// The scripts start their walk at the fixed word tamblo, so the lookups work only while the root
// has that name.
std::vector<NodeInfo> Nodes(const CLI::App& root) {
  std::vector<NodeInfo> nodes;
  Collect(root, root.get_name(), nodes);
  return nodes;
}

// s in single quotes for the POSIX shells ('it'\''s').
std::string ShQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// s in single quotes for fish ('it\'s').
std::string FishQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // Fish treats a backslash before a quote or another backslash as an escape even in single
    // quotes; unescaped, a final backslash would take the closing quote with it.
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// "--json -o --output": every flag form of a node.
std::vector<std::string> FlagWords(const NodeInfo& node, bool only_valued) {
  std::vector<std::string> words;
  for (const auto& f : node.flags) {
    if (only_valued && !f.takes_value) continue;
    for (const auto& s : f.shorts) words.push_back("-" + s);
    for (const auto& l : f.longs) words.push_back("--" + l);
  }
  return words;
}

// The lookup functions the POSIX shells share: the child of a node by a word, the words to
// offer at a node, and the flags of a node that take a value (their value is skipped).
std::string PosixFunctions(const std::vector<NodeInfo>& nodes) {
  std::string out = "__tamblo_child() {\n  case \"$1|$2\" in\n";
  for (const auto& node : nodes) {
    for (const auto& sub : node.subs) {
      std::vector<std::string> keys;
      // The bar inside the quotes is part of the key, the bar between quoted keys separates
      // alternatives. For cameras this gives 'tamblo|cameras'|'tamblo|camera') REPLY='tamblo
      // cameras'.
      for (const auto& w : sub.words) keys.push_back(ShQuote(node.path + "|" + w));
      out += fmt::format("    {}) REPLY={} ;;\n", fmt::join(keys, "|"), ShQuote(sub.path));
    }
  }
  out += "    *) REPLY='' ;;\n  esac\n}\n\n__tamblo_words() {\n  case \"$1\" in\n";
  for (const auto& node : nodes) {
    std::vector<std::string> words;
    // Only the name is offered, while __tamblo_child also accepts aliases that were typed.
    for (const auto& sub : node.subs) words.push_back(sub.words.front());
    for (auto& f : FlagWords(node, false)) words.push_back(std::move(f));
    out += fmt::format("    {}) REPLY={} ;;\n", ShQuote(node.path),
                       ShQuote(fmt::format("{}", fmt::join(words, " "))));
  }
  out += "    *) REPLY='' ;;\n  esac\n}\n\n__tamblo_valued() {\n  case \"$1\" in\n";
  for (const auto& node : nodes) {
    std::vector<std::string> words = FlagWords(node, true);
    if (words.empty()) continue;
    // The spaces at both ends let the callers match whole words: ' -o --output ' contains ' -o '
    // but not ' --out '. The fallback is a lone space, which matches no flag.
    out += fmt::format("    {}) REPLY={} ;;\n", ShQuote(node.path),
                       ShQuote(fmt::format(" {} ", fmt::join(words, " "))));
  }
  out += "    *) REPLY=' ' ;;\n  esac\n}\n";
  return out;
}

// For 'tamblo -o json cameras g' the script sees that -o takes a value, skips json, moves to node
// 'tamblo cameras' and offers its words starting with g. The test for -o and --output comes before
// the one for other valued flags, which would return with no words.
std::string BashScript(const std::vector<NodeInfo>& nodes) {
  return "# bash completion for tamblo\n"
         "#   source <(tamblo completion bash)\n\n" +
         PosixFunctions(nodes) +
         R"(
_tamblo() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev='' node=tamblo i w skip=0 REPLY
  ((COMP_CWORD > 1)) && prev=${COMP_WORDS[COMP_CWORD-1]}
  for ((i = 1; i < COMP_CWORD; i++)); do
    w=${COMP_WORDS[i]}
    if ((skip)); then skip=0; continue; fi
    if [[ $w == -* ]]; then
      __tamblo_valued "$node"
      [[ $w != *=* && $REPLY == *" $w "* ]] && skip=1
      continue
    fi
    __tamblo_child "$node" "$w"
    [[ -n $REPLY ]] && node=$REPLY
  done
  if [[ $prev == -o || $prev == --output ]]; then
    COMPREPLY=($(compgen -W 'table json' -- "$cur"))
    return
  fi
  __tamblo_valued "$node"
  if [[ -n $prev && $prev == -* && $prev != *=* && $REPLY == *" $prev "* ]]; then
    COMPREPLY=()
    return
  fi
  __tamblo_words "$node"
  COMPREPLY=($(compgen -W "$REPLY" -- "$cur"))
}

complete -o default -F _tamblo tamblo
)";
}

// Same walk as in bash, but the words array counts from 1 with the program first, so the loop
// starts at 2. zsh does not split an unquoted variable, hence ${=REPLY}. The end covers both ways
// of loading: an autoloaded file has to run _tamblo itself on the first call, a sourced one only
// registers it.
std::string ZshScript(const std::vector<NodeInfo>& nodes) {
  return "#compdef tamblo\n"
         "# zsh completion for tamblo\n"
         "#   source <(tamblo completion zsh), or save as _tamblo in a folder of $fpath\n\n" +
         PosixFunctions(nodes) +
         R"(
_tamblo() {
  local cur=${words[CURRENT]} prev=${words[CURRENT-1]} node=tamblo i w skip=0 REPLY
  for ((i = 2; i < CURRENT; i++)); do
    w=${words[i]}
    if ((skip)); then skip=0; continue; fi
    if [[ $w == -* ]]; then
      __tamblo_valued "$node"
      [[ $w != *=* && $REPLY == *" $w "* ]] && skip=1
      continue
    fi
    __tamblo_child "$node" "$w"
    [[ -n $REPLY ]] && node=$REPLY
  done
  if [[ $prev == -o || $prev == --output ]]; then
    compadd -- table json
    return
  fi
  __tamblo_valued "$node"
  if ((CURRENT > 2)) && [[ $prev == -* && $prev != *=* && $REPLY == *" $prev "* ]]; then
    _files
    return
  fi
  __tamblo_words "$node"
  compadd -- ${=REPLY}
}

if [[ ${zsh_eval_context[-1]} == loadautofunc ]]; then
  _tamblo "$@"
else
  compdef _tamblo tamblo
fi
)";
}

// Unlike the other two, fish gets a complete line for each word and flag, guarded by a condition
// on the node that the typed words lead to.
std::string FishScript(const std::vector<NodeInfo>& nodes) {
  std::string out =
      "# fish completion for tamblo\n"
      "#   tamblo completion fish | source\n\n"
      "function __tamblo_child\n    switch \"$argv[1]|$argv[2]\"\n";
  for (const auto& node : nodes) {
    for (const auto& sub : node.subs) {
      std::vector<std::string> keys;
      for (const auto& w : sub.words) keys.push_back(FishQuote(node.path + "|" + w));
      out += fmt::format("        case {}\n            echo {}\n", fmt::join(keys, " "),
                         FishQuote(sub.path));
    }
  }
  out += "    end\nend\n\nfunction __tamblo_valued\n    switch $argv[1]\n";
  for (const auto& node : nodes) {
    std::vector<std::string> words = FlagWords(node, true);
    if (words.empty()) continue;
    out += fmt::format("        case {}\n            printf '%s\\n' -- {}\n", FishQuote(node.path),
                       fmt::join(words, " "));
  }
  out += R"(    end
end

# The command the words typed so far name.
function __tamblo_node
    set -l node tamblo
    set -l skip 0
    for w in (commandline -opc)[2..-1]
        if test $skip = 1
            set skip 0
            continue
        end
        if string match -q -- '-*' $w
            if not string match -q -- '*=*' $w; and contains -- $w (__tamblo_valued $node)
                set skip 1
            end
            continue
        end
        set -l next (__tamblo_child $node $w)
        if test -n "$next"
            set node $next
        end
    end
    echo $node
end

function __tamblo_at
    test (__tamblo_node) = "$argv[1]"
end

complete -c tamblo -f
)";
  for (const auto& node : nodes) {
    // Quoted twice: the inner quotes keep a path with spaces one argument of __tamblo_at, the
    // outer ones keep the whole condition one argument of -n. For cameras the result is
    // '__tamblo_at \'tamblo cameras\''.
    std::string cond = FishQuote("__tamblo_at " + FishQuote(node.path));
    for (const auto& sub : node.subs) {
      for (const auto& w : sub.words) {
        out += fmt::format("complete -c tamblo -n {} -a {} -d {}\n", cond, FishQuote(w),
                           FishQuote(sub.desc));
      }
    }
    for (const auto& f : node.flags) {
      std::string line = "complete -c tamblo -n " + cond;
      for (const auto& s : f.shorts) line += " -s " + s;
      for (const auto& l : f.longs) line += " -l " + l;
      bool output = std::find(f.longs.begin(), f.longs.end(), "output") != f.longs.end();
      if (output) {
        line += " -x -a 'table json'";
      } else if (f.takes_value) {
        line += " -r";
      }
      out += line + " -d " + FishQuote(f.desc) + "\n";
    }
  }
  return out;
}

// The command named by words below root (aliases count), and how many words named it.
const CLI::App* FindCommand(const CLI::App& root, const std::vector<std::string>& words,
                            size_t* used) {
  const CLI::App* cmd = &root;
  *used = 0;
  // Stops at the first word that names no subcommand, so *used is also that word's index: 'cameras
  // bogus list' gives the cameras command and 1.
  for (const auto& w : words) {
    const CLI::App* next = nullptr;
    for (const CLI::App* sub : cmd->get_subcommands(Visible)) {
      if (sub->check_name(w)) next = sub;
    }
    if (next == nullptr) break;
    cmd = next;
    ++*used;
  }
  return cmd;
}

// The prefix for help(), which puts it before the command's own name: 'tamblo cameras' for
// 'cameras get', empty for the root.
std::string ParentPath(const CLI::App& cmd) {
  return cmd.get_parent() != nullptr ? CommandPath(*cmd.get_parent()) : "";
}

}  // namespace

Result<std::string> CompletionScript(const CLI::App& root, std::string_view shell) {
  std::vector<NodeInfo> nodes = Nodes(root);
  if (shell == "bash") return BashScript(nodes);
  if (shell == "zsh") return ZshScript(nodes);
  if (shell == "fish") return FishScript(nodes);
  return errors::Errorf("unsupported shell {}", shell);
}

// The handlers keep a reference to the root, so the tree has to outlive them. They read it when
// they run, so commands registered after this call show up in help and in the scripts as well.
void RegisterHelpAndCompletion(CommandTree& tree) {
  CLI::App& root = tree.Root();
  tree.Add(root, {.name = "help",
                  .short_text = "Help about any command",
                  .long_text = "Help provides help for any command in the application.\n"
                               "Simply type tamblo help [path to command] for full details.",
                  .run = [&root](CLI::App&, const std::vector<std::string>& args) -> Status {
                    size_t used = 0;
                    const CLI::App* cmd = FindCommand(root, args, &used);
                    // An unknown topic does not fail the command: 'help cameras bogus' names bogus
                    // on standard error, prints the help of cameras and succeeds. Without
                    // arguments both numbers are 0 and the root's help is printed.
                    if (used < args.size()) {
                      fmt::print(stderr, "Unknown help topic {}\n", text::Quote(args[used]));
                    }
                    fmt::print(stdout, "{}", cmd->help(ParentPath(*cmd)));
                    return OkStatus();
                  }});

  CLI::App& completion = tree.Add(
      root, {.name = "completion",
             .short_text = "Generate the autocompletion script for the specified shell",
             .long_text = "Generate the autocompletion script for tamblo for the specified shell.\n"
                          "See each sub-command's help for details on how to use the generated "
                          "script."});
  struct Shell {
    const char* name;
    const char* example;
  };
  for (const Shell& shell : {Shell{"bash", "  source <(tamblo completion bash)"},
                             Shell{"zsh", "  source <(tamblo completion zsh)"},
                             Shell{"fish", "  tamblo completion fish | source"}}) {
    // The handler runs after this loop has ended, so it captures its own copy of the name.
    std::string name = shell.name;
    tree.Add(completion,
             {.name = name,
              .short_text = "Generate the autocompletion script for " + name,
              .example = shell.example,
              .args = NoArgs(),
              .run = [&root, name](CLI::App&, const std::vector<std::string>&) -> Status {
                auto script = CompletionScript(root, name);
                if (!script) return script.error();
                fmt::print(stdout, "{}", *script);
                std::fflush(stdout);
                return OkStatus();
              }});
  }
}

}  // namespace tamblo::cli
