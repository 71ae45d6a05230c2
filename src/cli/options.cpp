// The companions' command lines: help, version, usage errors and the option
// conventions they share.
#include "cli/options.h"
#include "cli/progress.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <getopt.h>

namespace cli {

void print_help(const program &p)
{
    // Exits through finish_output, so help that could not be written ends with status 2 rather
    // than 0.
    std::printf("%s\n%s", p.usage, p.help);
    std::exit(finish_output(p, 0));
}

void print_version(const program &p)
{
    std::printf("%s %s\n", p.name, YARNEL_VERSION);
    std::exit(finish_output(p, 0));
}

int finish_output(const program &p, int status)
{
    // The flush catches what is still buffered, ferror a write that failed earlier in the run.
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return status;
    erase_progress();
    std::fprintf(stderr, "%s: standard output: %s\n", p.name, std::strerror(errno));
    return 2;
}

namespace {

int usage_status = 2;

} // namespace

void set_usage_status(int status)
{
    usage_status = status;
}

void usage_error(const program &p, const std::string &problem)
{
    std::fprintf(stderr, "%s: %s\n%s\n", p.name, problem.c_str(), p.usage);
    std::exit(usage_status);
}

namespace {

// The arguments that next_option hides from getopt_long behind the text
// after their '-', which is no option; shown again once options end.
std::vector<char *> number_operands;
// True from the first call of next_option until show_number_operands runs, so that arguments are
// not hidden twice.
bool operands_hidden = false;

// Matches by pointer, not by text or position, because getopt_long may have reordered argv in the
// meantime.
void show_number_operands(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i)
        for (char *original : number_operands)
            if (argv[i] == original + 1)
                argv[i] = original;
    operands_hidden = false;
}

} // namespace

int next_option(int argc, char **argv, const char *shortopts, const ::option *longopts)
{
    // optind can still be 1 on a later call, within a group of short options, so the flag is
    // needed as well.
    if (!operands_hidden && optind <= 1) {
        number_operands.clear();
        for (int i = 1; i < argc; ++i)
            if (argv[i][0] == '-' && argv[i][1] >= '0' && argv[i][1] <= '9') {
                number_operands.push_back(argv[i]);
                // Moves the pointer, not the text: "-512" now reads "512", which getopt takes for
                // an operand. The original always lies one character before what argv holds.
                ++argv[i];
            }
        operands_hidden = true;
    }
    const int c = getopt_long(argc, argv, shortopts, longopts, nullptr);
    // A hidden argument may turn out to be an option's value: for "--retries -5" getopt hands back
    // "5", and the caller must see "-5".
    for (char *original : number_operands)
        if (optarg == original + 1)
            optarg = original;
    // At the end, and before an option error is told from argv.
    if (c == -1 || c == '?' || c == ':')
        show_number_operands(argc, argv);
    return c;
}

void infile_operands(const program &p, int argc, char **argv, const char *&path, const char *&offset_text)
{
    // Counts correctly only after next_option has returned -1, when the operands stand at the end
    // of argv from optind on.
    const int operands = argc - optind;
    if (operands != 1 && operands != 2)
        usage_error(p, operands == 0 ? "no infile" : "too many arguments");
    path = argv[optind];
    offset_text = operands == 2 ? argv[optind + 1] : nullptr;
}

void option_error(const program &p, int c, const ::option *options, char **argv)
{
    // A long option is named whole in the argument; a short one, which may
    // sit in a group, only by optopt.
    const char *given = argv[optind - 1];
    if (std::strncmp(given, "--", 2) == 0) {
        // Cuts the name at '=', so "--scrape=1" is looked up as "scrape".
        const std::string name(given + 2, std::strcspn(given + 2, "="));
        for (const ::option *o = options; o->name != nullptr; ++o)
            if (name == o->name && (optopt == o->val || optopt == 0)) {
                // An option that takes no value can only have been refused for being given one;
                // for the others the value is missing.
                if (o->has_arg == no_argument)
                    usage_error(p, "option --" + name + " takes no value");
                usage_error(p, "option --" + name + " needs a value");
            }
        if (optopt == 0)
            usage_error(p, "unknown option --" + name);
    }
    if (optopt != 0) {
        // In a group getopt has not moved past it yet, unless it was the
        // group's last letter.
        const char *group = argv[optind] != nullptr && argv[optind][0] == '-' &&
                                    std::strchr(argv[optind] + 1, optopt) != nullptr
                                ? argv[optind]
                                : given;
        std::string problem = std::string("unknown option -") + static_cast<char>(optopt);
        // A lone "-x" is named already; only a longer argument such as "-xy" is worth quoting too.
        if (std::strlen(group) > 2)
            problem += std::string(" in ") + group;
        usage_error(p, problem);
    }
    usage_error(p, std::string("unknown option ") + given + (c == ':' ? " (needs a value)" : ""));
}

std::int64_t parse_offset(const program &p, const char *text)
{
    char *end = nullptr;
    errno = 0;
    // Base 0 lets the prefix choose: "512", "0x200" and "01000" all give 512. errno is cleared
    // first because strtoll leaves it alone on success.
    const long long value = std::strtoll(text, &end, 0);
    if (errno != 0)
        usage_error(p, std::string("offset ") + text + ": strtoll: " + std::strerror(errno));
    // Text left after the number, as in "12k", is refused rather than dropped.
    if (*end != '\0')
        usage_error(p, std::string("offset ") + text + ": bad number format");
    return static_cast<std::int64_t>(value);
}

bool parse_count(const char *text, std::uint64_t max, std::uint64_t &value)
{
    // strtoull would skip blanks and accept a sign, turning "-1" into its largest value, so the
    // first character must be a digit.
    if (text[0] < '0' || text[0] > '9')
        return false;
    char *end = nullptr;
    errno = 0;
    const unsigned long long parsed = std::strtoull(text, &end, 10);
    // With base 10, "0x10" stops at the x and is refused here. The caller's value is written only
    // on success.
    if (errno != 0 || *end != '\0' || parsed < 1 || parsed > max)
        return false;
    value = parsed;
    return true;
}

unsigned parse_retries(const program &p, const char *text)
{
    std::uint64_t value = 0;
    if (!parse_count(text, 1000, value))
        usage_error(p, std::string("--retries ") + text + ": not a number of tries from 1 to 1000");
    return static_cast<unsigned>(value);
}

} // namespace cli
