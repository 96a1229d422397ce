// Each document walks the same view of the command line: the commands in the order they were
// defined, each with its options (the hidden ones left out) and its positional arguments. An
// option's choices are those its IsMember check names in its type ("TEXT:{raw,windows}"); any
// other value is completed as a file name.
#include "cli/documentation.hpp"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <vector>

namespace vessik::cli {
namespace {

// Argument and Command are the plain form that every generator below reads, so the questions put
// to CLI11 stay in argument_of, command_of and commands_of. An Argument with an empty value is a
// flag, and the completions then expect no word after it. The many and required marks are read for
// positionals alone.
struct Argument {
    std::vector<std::string> names;  // "-j", "--json"; empty for a positional argument
    std::string value;  // what the option takes or the positional's name; empty: a flag
    std::string description;
    std::vector<std::string> choices;
    bool many = false;      // a positional that takes several values
    bool required = false;  // a positional that must be given
};

// Holds a subcommand or, when command_of is given the root app, the program's own top-level
// options. Both lists keep the order of definition, which the usage line and zsh's numbered
// positions depend on.
struct Command {
    std::string name;
    std::string description;
    // Printed by man_cli alone, as a paragraph of its own after the description; empty: no
    // paragraph.
    std::string footer;
    std::vector<Argument> options;
    std::vector<Argument> positionals;
};

// Takes the text between the first '{' and the next '}' and splits it at commas:
// "TEXT:{raw,windows}" gives "raw" and "windows". A type without both braces gives an empty list,
// which the completions take as "offer file names".
std::vector<std::string> choices_of(const std::string& type) {
    std::vector<std::string> choices;
    const auto open = type.find('{');
    const auto close = type.find('}', open);
    if (open == std::string::npos || close == std::string::npos) return choices;
    std::stringstream list(type.substr(open + 1, close - open - 1));
    for (std::string choice; std::getline(list, choice, ',');)
        if (!choice.empty()) choices.push_back(choice);
    return choices;
}

// Makes a placeholder from a long option name: "boot-manager" becomes "BOOT_MANAGER". The cast to
// unsigned char is needed because std::toupper is undefined for negative char values.
std::string upper(std::string text) {
    for (char& c : text)
        c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Short names come before long ones, so the pages show "-j, --json". CLI11 gives names without
// their dashes; they are added here, and fish_options relies on them to tell the two kinds apart.
Argument argument_of(const CLI::Option& option) {
    Argument argument;
    for (const auto& s : option.get_snames()) argument.names.push_back("-" + s);
    for (const auto& l : option.get_lnames()) argument.names.push_back("--" + l);
    argument.description = option.get_description();
    // A flag takes no items, so its maximum is 0 and value stays empty. Otherwise a positional
    // keeps its own name, an option uses its first long name in capitals, and an option with short
    // names alone falls back to "VALUE".
    if (option.get_items_expected_max() > 0) {
        argument.choices = choices_of(option.get_type_name());
        if (!option.nonpositional())
            argument.value = option.get_name(true);
        else if (!option.get_lnames().empty())
            argument.value = upper(option.get_lnames().front());
        else
            argument.value = "VALUE";
    }
    argument.many = option.get_items_expected_max() > 1;
    argument.required = option.get_required();
    return argument;
}

// Also works on the root app: the callers that need the top-level options pass it and read just
// the options field.
Command command_of(const CLI::App& app) {
    Command command{app.get_name(), app.get_description(), app.get_footer(), {}, {}};
    for (const CLI::Option* option : app.get_options()) {
        if (option->get_group().empty()) continue;  // hidden
        // An option that has a dashed name goes to options, so an entry there has at least one
        // name. zsh_spec needs this, as it takes names.front() without a check.
        auto argument = argument_of(*option);
        (option->nonpositional() ? command.options : command.positionals)
            .push_back(std::move(argument));
    }
    return command;
}

// The filter accepts every subcommand. Without a filter, CLI11 would return the subcommands parsed
// from the current command line, not the ones defined.
std::vector<Command> commands_of(const CLI::App& app) {
    std::vector<Command> commands;
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
        commands.push_back(command_of(*sub));
    return commands;
}

// The first phrase of a description, for a manual page's NAME line: "makes bootable USB sticks".
std::string summary(const std::string& description) {
    // If none of these marks occurs, find_first_of returns npos and substr keeps the whole
    // description.
    std::string text = description.substr(0, description.find_first_of(":.;"));
    if (!text.empty())
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

// Text as roff reads it literally: backslashes and hyphens escaped, no line taken for a request.
std::string roff(const std::string& text) {
    std::string out;
    for (char c : text) {
        // roff fills lines, so a plain newline would run into the paragraph; a .br request on its
        // own line keeps the break. An unescaped hyphen may be printed as a typographic one, which
        // a shell would not accept when copied.
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else if (c == '\n')
            out += "\n.br\n";
        else
            out += c;
    }
    // \& prints nothing, but it moves a leading dot or apostrophe out of the first column, where
    // roff would read it as the start of a request.
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
    return out;
}

// The command's arguments after its name: "[OPTIONS] IMAGE DEVICE...".
std::string usage_roff(const Command& command) {
    std::string line;
    // Puts a space before each word but the first, so the line can be spliced after a command's
    // name without a doubled space.
    const auto add = [&line](const std::string& word) { line += (line.empty() ? "" : " ") + word; };
    if (!command.options.empty()) add("[\\fIOPTIONS\\fR]");
    for (const auto& p : command.positionals) {
        // Only the name goes through roff; the font changes around it are markup and must stay
        // unescaped. A required DEVICE that takes many gives "DEVICE...", an optional one
        // "[DEVICE...]".
        std::string word = "\\fI" + roff(p.value) + "\\fR" + (p.many ? "..." : "");
        add(p.required ? word : "[" + word + "]");
    }
    return line;
}

// .TP takes the next line as the tag and what follows as the indented body. All the names and the
// value must therefore share one line, with the description starting on the next.
void options_roff(std::ostream& out, const std::vector<Argument>& options) {
    for (const auto& o : options) {
        out << ".TP\n";
        for (std::size_t i = 0; i < o.names.size(); ++i)
            out << (i ? ", " : "") << "\\fB" << roff(o.names[i]) << "\\fR";
        if (!o.value.empty()) out << " \\fI" << roff(o.value) << "\\fR";
        out << "\n" << roff(o.description) << "\n";
    }
}

// The name is taken by value because it is capitalised in place; unlike upper, this keeps the
// hyphen. The empty third field of .TH is the date: it holds the place so that the version lands
// in the fourth, and the page does not change from day to day.
void man_header(std::ostream& out, std::string name, std::string_view version) {
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    out << ".TH " << roff(name) << " 1 \"\" \"vessik " << roff(std::string(version))
        << "\" \"User Commands\"\n";
}

// Every section but the fixed sentences is drawn from the app, so a new command or option appears
// without a change here. Each command is shown twice, as a synopsis line and as a subsection with
// its arguments and options.
std::string man_cli(const CLI::App& app, std::string_view version) {
    std::ostringstream out;
    const auto name = app.get_name();
    const auto commands = commands_of(app);
    man_header(out, name, version);
    out << ".SH NAME\n" << roff(name) << " \\- " << roff(summary(app.get_description())) << "\n";
    out << ".SH SYNOPSIS\n";
    for (const auto& c : commands)
        out << ".B " << roff(name + " " + c.name) << "\n" << usage_roff(c) << "\n.br\n";
    out << ".B " << roff(name) << "\n\\fB\\-\\-help\\fR | \\fB\\-\\-version\\fR\n";
    out << ".SH DESCRIPTION\n" << roff(app.get_description()) << "\n";
    out << ".PP\nEvery command has its own \\fB\\-\\-help\\fR. A usage error ends with status 2, "
           "a failed job with status 1.\n";
    out << ".SH COMMANDS\n";
    for (const auto& c : commands) {
        out << ".SS \"" << roff(name + " " + c.name) << " " << usage_roff(c) << "\"\n"
            << roff(c.description) << "\n";
        if (!c.footer.empty()) out << ".PP\n" << roff(c.footer) << "\n";
        for (const auto& p : c.positionals)
            out << ".TP\n\\fI" << roff(p.value) << "\\fR\n" << roff(p.description) << "\n";
        options_roff(out, c.options);
    }
    out << ".SH OPTIONS\n";
    // Given the root app, command_of yields the options that stand before any command.
    options_roff(out, command_of(app).options);
    out << ".SH \"SEE ALSO\"\n\\fBvessik\\fR(1), \\fBpkexec\\fR(1)\n";
    return out.str();
}

// Takes only the description and the commands from the app, which is the command line of
// vessik-cli. The program names and the paragraphs about the window are fixed text, to be edited
// by hand when that behaviour changes.
std::string man_app(const CLI::App& app, std::string_view version) {
    std::ostringstream out;
    man_header(out, "vessik", version);
    out << ".SH NAME\nvessik \\- " << roff(summary(app.get_description())) << " (desktop app)\n"
        << ".SH SYNOPSIS\n.B vessik\n[\\fIIMAGE\\fR]\n"
        << ".SH DESCRIPTION\n"
        << roff(app.get_description()) << "\n"
        << ".PP\nThe window lists the USB sticks that may be written to, lets you pick an image "
           "and a mode, and asks you to confirm before anything is erased. When \\fIIMAGE\\fR is "
           "given (as a file manager's \\(lqOpen with\\(rq passes it), the window starts with it "
           "as the chosen image.\n"
        << ".PP\nThe window runs as you. A job runs in \\fBvessik\\-helper\\fR, started through "
           "\\fBpkexec\\fR(1): the system asks for an administrator's password and names the "
           "disks to be erased.\n"
        << ".PP\nThe same jobs from a terminal:\n";
    for (const auto& c : commands_of(app))
        out << ".TP\n\\fBvessik\\-cli " << roff(c.name) << "\\fR\n" << roff(c.description) << "\n";
    out << ".SH \"SEE ALSO\"\n\\fBvessik\\-cli\\fR(1), \\fBpkexec\\fR(1)\n";
    return out.str();
}

// Words are joined as they stand, without quoting. The scripts split the result at spaces again,
// so a word must not contain one.
std::string join(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

// Flattens every spelling of every option into one list, such as "-j" and "--json" side by side.
std::vector<std::string> option_words(const std::vector<Argument>& options) {
    std::vector<std::string> words;
    for (const auto& o : options) words.insert(words.end(), o.names.begin(), o.names.end());
    return words;
}

// The script first looks for a command among the words before the cursor. It then completes by
// that command: the value of the option just typed, else option names after a dash, else files for
// a command with positionals.
std::string bash(const CLI::App& app) {
    const auto name = app.get_name();
    const auto commands = commands_of(app);
    std::string function = "_" + name;
    // The name becomes an identifier: "vessik-cli" gives the function "_vessik_cli".
    std::replace(function.begin(), function.end(), '-', '_');
    std::vector<std::string> command_names;
    for (const auto& c : commands) command_names.push_back(c.name);
    std::ostringstream out;
    out << "# bash completion for " << name << "; made from its own command line.\n"
        << function << "() {\n"
        << "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} command= i\n"
        << "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
        << "        case ${COMP_WORDS[i]} in\n"
        << "            ";
    // Joins the command names into one case pattern, "a|b|c"; the loop in the script stops at the
    // first word that matches it.
    for (std::size_t i = 0; i < command_names.size(); ++i)
        out << (i ? "|" : "") << command_names[i];
    out << ") command=${COMP_WORDS[i]}; break ;;\n"
        << "        esac\n"
        << "    done\n"
        << "    case $command in\n";
    // While no command has been typed, both the commands and the top-level options are offered.
    auto top = command_names;
    const auto top_options = option_words(command_of(app).options);
    top.insert(top.end(), top_options.begin(), top_options.end());
    out << "        '') COMPREPLY=($(compgen -W '" << join(top) << "' -- \"$cur\")) ;;\n";
    for (const auto& c : commands) {
        out << "        " << c.name << ")\n            case $prev in\n";
        for (const auto& o : c.options) {
            // A flag gets no branch: the word after it is completed as if the flag were not there.
            if (o.value.empty()) continue;
            std::string pattern;  // the option's names as one case pattern
            for (const auto& n : o.names) pattern += (pattern.empty() ? "" : "|") + n;
            out << "                " << pattern << ")\n";
            // Both branches end in return, so the general completion below cannot overwrite
            // COMPREPLY with option names or files.
            if (o.choices.empty())
                out << "                    COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n";
            else
                out << "                    COMPREPLY=($(compgen -W '" << join(o.choices)
                    << "' -- \"$cur\")); return ;;\n";
        }
        out << "            esac\n"
            << "            if [[ $cur == -* ]]; then\n"
            << "                COMPREPLY=($(compgen -W '" << join(option_words(c.options))
            << "' -- \"$cur\"))\n";
        // The if opened above is closed in both branches; a command without positionals gets no
        // else, and so offers nothing for a word without a dash.
        if (c.positionals.empty())
            out << "            fi ;;\n";
        else
            out << "            else\n"
                << "                COMPREPLY=($(compgen -f -- \"$cur\"))\n"
                << "            fi ;;\n";
    }
    out << "    esac\n"
        << "}\n"
        << "complete -o filenames -F " << function << " " << name << "\n";
    return out.str();
}

// Inside a single-quoted zsh word, and inside _arguments' [description] or _describe's
// "name:description".
std::string zsh_text(const std::string& text) {
    std::string out;
    for (char c : text) {
        // A single-quoted word cannot hold a quote, so it is closed, an escaped quote added, and
        // the word opened again. The other characters would end the description or a field: "mode:
        // raw" becomes "mode\: raw".
        if (c == '\'')
            out += "'\\''";
        else if (c == '[' || c == ']' || c == ':' || c == '\\')
            out += std::string("\\") + c;
        else
            out += c;
    }
    return out;
}

// Two names give '(-j --json)'{-j,--json}'[...]': the parentheses stop zsh from offering either
// once one is used, and the braces expand to one spec per name. Both branches leave a single quote
// open, which the return closes.
std::string zsh_spec(const Argument& o) {
    std::string spec;
    if (o.names.size() > 1)
        spec = "'(" + join(o.names) + ")'{" + [&] {
            std::string list;
            for (const auto& n : o.names) list += (list.empty() ? "" : ",") + n;
            return list;
        }() + "}'";
    else
        spec = "'" + o.names.front();
    spec += "[" + zsh_text(o.description) + "]";
    // The value adds a message and an action, such as ":MODE:(raw windows)", or ":_files" as the
    // action when there are no choices.
    if (!o.value.empty())
        spec += ":" + zsh_text(o.value) + ":" +
                (o.choices.empty() ? std::string("_files") : "(" + join(o.choices) + ")");
    return spec + "'";
}

std::string zsh(const CLI::App& app) {
    const auto name = app.get_name();
    const auto commands = commands_of(app);
    std::string function = "_" + name;
    std::replace(function.begin(), function.end(), '-', '_');
    std::ostringstream out;
    // compinit looks for #compdef on the first line, so nothing may be written before it. The
    // locals are those that _arguments -C and its "->" states set.
    out << "#compdef " << name << "\n"
        << "# zsh completion for " << name << "; made from its own command line.\n"
        << function << "() {\n"
        << "  local curcontext=$curcontext state line\n"
        << "  typeset -A opt_args\n"
        << "  _arguments -C \\\n";
    for (const auto& o : command_of(app).options) out << "    " << zsh_spec(o) << " \\\n";
    // The first argument leads to the command state. "*::" narrows the words to the normal
    // arguments, so the inner _arguments sees the command's own line; $line[1] holds the command.
    out << "    '1:command:->command' \\\n"
        << "    '*::argument:->argument'\n"
        << "  case $state in\n"
        << "    command)\n"
        << "      local -a commands=(\n";
    for (const auto& c : commands)
        out << "        '" << zsh_text(c.name) << ":" << zsh_text(c.description) << "'\n";
    out << "      )\n"
        << "      _describe -t commands command commands ;;\n"
        << "    argument)\n"
        << "      case $line[1] in\n";
    for (const auto& c : commands) {
        out << "        " << c.name << ")\n          _arguments";
        for (const auto& o : c.options) out << " \\\n            " << zsh_spec(o);
        int position = 1;
        for (const auto& p : c.positionals) {
            // The number advances only for a single-valued positional; one that takes many becomes
            // "*", the rest. IMAGE followed by DEVICE... gives '1:IMAGE:_files' and
            // '*:DEVICE:_files'.
            const std::string where = p.many ? "*" : std::to_string(position++);
            out << " \\\n            '" << where << ":" << zsh_text(p.value) << ":_files'";
        }
        out << " ;;\n";
    }
    // When autoloaded, the script itself runs as the completion, so it must call the function it
    // has just defined.
    out << "      esac ;;\n"
        << "  esac\n"
        << "}\n"
        << function << " \"$@\"\n";
    return out.str();
}

// Inside a single-quoted fish word.
std::string fish_text(const std::string& text) {
    std::string out;
    for (char c : text) {
        // Inside single quotes, fish treats a backslash as an escape only before these two
        // characters.
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    return "'" + out + "'";
}

// Writes one complete line per option, active only while the condition holds. "--json" becomes "-l
// json" and "-j" becomes "-s j". With choices, -x demands a value and bars files; without them, -r
// -F demands one and offers files.
void fish_options(std::ostream& out, const std::string& name, const std::string& condition,
                  const std::vector<Argument>& options) {
    for (const auto& o : options) {
        out << "complete -c " << name << " -n " << fish_text(condition);
        for (const auto& n : o.names)
            out << (n.starts_with("--") ? " -l " + n.substr(2) : " -s " + n.substr(1));
        if (!o.value.empty())
            out << (o.choices.empty() ? " -r -F" : " -x -a " + fish_text(join(o.choices)));
        out << " -d " << fish_text(o.description) << "\n";
    }
}

// The opening -f turns file names off for the whole program, so each place that wants them turns
// them on again with -F: free option values and commands with positionals.
std::string fish(const CLI::App& app) {
    const auto name = app.get_name();
    std::ostringstream out;
    out << "# fish completion for " << name << "; made from its own command line.\n"
        << "complete -c " << name << " -f\n";
    fish_options(out, name, "__fish_use_subcommand", command_of(app).options);
    for (const auto& c : commands_of(app))
        out << "complete -c " << name << " -n __fish_use_subcommand -a " << fish_text(c.name)
            << " -d " << fish_text(c.description) << "\n";
    for (const auto& c : commands_of(app)) {
        const std::string condition = "__fish_seen_subcommand_from " + c.name;
        fish_options(out, name, condition, c.options);
        if (!c.positionals.empty())
            out << "complete -c " << name << " -n " << fish_text(condition) << " -F\n";
    }
    return out.str();
}

}  // namespace

// An unknown kind gives an empty string. Each generator writes fixed text, so an empty result can
// mean nothing else, and the option's callback relies on that.
std::string documentation(const CLI::App& app, std::string_view kind, std::string_view version) {
    if (kind == "man") return man_cli(app, version);
    if (kind == "man-vessik") return man_app(app, version);
    if (kind == "bash") return bash(app);
    if (kind == "zsh") return zsh(app);
    if (kind == "fish") return fish(app);
    return {};
}

// The callback keeps a reference to the app, so the app must stay where it is until parsing is
// done. It is read when the option is met, so commands defined after this call are included.
void add_documentation_option(CLI::App& app, std::string version) {
    // The empty group hides the option from the help, and command_of skips it for the same reason.
    // trigger_on_parse runs the callback as soon as the option is read, before CLI11 checks for
    // things the command line still lacks.
    app.add_option_function<std::string>(
           "--documentation",
           [&app, version = std::move(version)](const std::string& kind) {
               auto text = documentation(app, kind, version);
               // This check must come before pop_back, which is undefined on an empty string. The
               // error lists the accepted kinds, so a kind added to documentation belongs here
               // too.
               if (text.empty())
                   throw CLI::ValidationError("--documentation",
                                              "man, man-vessik, bash, zsh or fish");
               text.pop_back();  // CLI::App::exit ends it with a newline of its own
               throw CLI::CallForVersion(std::move(text), 0);
           },
           "print a manual page or a completion script")
        ->group("")
        ->trigger_on_parse();
}

}  // namespace vessik::cli
