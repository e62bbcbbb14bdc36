/*
 * Runs a throwaway GLib parse over a copy of the arguments to learn whether they are acceptable
 * and whether help or the version was asked for. Separately, it rewrites the untouched originals
 * into the form handed back to the caller. Nothing is printed and no state outlives the call:
 * verdict, text and arguments all travel in the result. The parser context stays alive after the
 * parse because the usage text is generated from it.
 */
#include "platform/linux/CommandLineOptions.h"

#include <glib.h>

#include <algorithm>
#include <memory>

namespace platform::linux_impl {

// A parse error outranks help, and help outranks the version, so "--help" next to an unknown
// option is refused. The rewritten arguments are filled in whatever the verdict.
CommandLineOptions::Result CommandLineOptions::check(const std::vector<std::string>& arguments,
                                                     const std::vector<Option>& options, const std::string& summary,
                                                     const std::string& version) {
    gboolean help = FALSE, printVersion = FALSE;
    // Values are parsed into these and dropped: the application reads its options from the
    // arguments as they were given.
    std::vector<gchar*> values(options.size(), nullptr);
    // Both vectors get their full size before the entries take addresses into them; growing one
    // afterwards would leave GLib writing through dangling pointers.
    std::vector<gboolean> flags(options.size(), FALSE);
    std::vector<GOptionEntry> entries;
    entries.push_back({"help", 'h', 0, G_OPTION_ARG_NONE, &help, "Show this help and quit", nullptr});
    entries.push_back({"version", 0, 0, G_OPTION_ARG_NONE, &printVersion, "Show the version and quit", nullptr});
    for (size_t i = 0; i < options.size(); ++i) {
        const auto& option = options[i];
        if (option.valueName.empty()) {
            entries.push_back({option.name.c_str(), 0, 0, G_OPTION_ARG_NONE, &flags[i], option.description.c_str(),
                               nullptr});
        } else {
            entries.push_back({option.name.c_str(), 0, 0, G_OPTION_ARG_STRING, &values[i], option.description.c_str(),
                               option.valueName.c_str()});
        }
    }
    // GLib gets no count, so an all-zero entry has to end the list.
    entries.push_back({});

    std::unique_ptr<GOptionContext, decltype(&g_option_context_free)> context(g_option_context_new("[LINK…]"),
                                                                              &g_option_context_free);
    // Its own --help would exit the process from inside the parser.
    g_option_context_set_help_enabled(context.get(), FALSE);
    g_option_context_set_summary(context.get(), summary.c_str());
    g_option_context_add_main_entries(context.get(), entries.data(), nullptr);

    // The parser removes the options it recognises from the array, so it works on a heap copy. The
    // extra slot holds the terminating null that both the parser and g_strfreev rely on.
    gchar** argv = g_new0(gchar*, arguments.size() + 1);
    for (size_t i = 0; i < arguments.size(); ++i) argv[i] = g_strdup(arguments[i].c_str());
    GError* error = nullptr;
    const bool parsed = g_option_context_parse_strv(context.get(), &argv, &error);
    g_strfreev(argv);
    // Options that were not given are still null here, which g_free accepts.
    for (gchar* value : values) g_free(value);

    auto usage = [&] {
        gchar* text = g_option_context_get_help(context.get(), TRUE, nullptr);
        std::string help = text;
        g_free(text);
        return help;
    };
    Result result;
    // Splits at the first '=' only: for an option "profile" that takes a value, "--profile=a=b"
    // becomes "--profile" and "a=b". Flags, unknown names and the program name at index 0 pass
    // through unchanged.
    for (size_t i = 0; i < arguments.size(); ++i) {
        const auto& argument = arguments[i];
        const auto equals = argument.find('=');
        const bool joined = i > 0 && argument.starts_with("--") && equals != std::string::npos &&
                            std::any_of(options.begin(), options.end(), [&](const Option& option) {
                                return !option.valueName.empty() && argument.compare(2, equals - 2, option.name) == 0 &&
                                       equals - 2 == option.name.size();
                            });
        if (joined) {
            result.arguments.push_back(argument.substr(0, equals));
            result.arguments.push_back(argument.substr(equals + 1));
        } else {
            result.arguments.push_back(argument);
        }
    }
    if (!parsed) {
        result.verdict = Verdict::refused;
        result.error = std::string(error->message) + "\n\n" + usage();
        g_error_free(error);
    } else if (help) {
        result.verdict = Verdict::printedHelp;
        result.output = usage();
    } else if (printVersion) {
        result.verdict = Verdict::printedVersion;
        result.output = version + "\n";
    }
    return result;
}

}  // namespace platform::linux_impl
