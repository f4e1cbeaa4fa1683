// The texts of the two activation scripts. Each "{{name}}" is replaced by
// the variable of that name (build_unix_shell_variables), already quoted for
// the double quotes around it; every later use goes through a shell variable
// in double quotes, so no value is ever parsed as shell code.

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/environment/activation.hpp"

namespace rux {
namespace {

constexpr std::string_view kPosixTemplate = R"SCRIPT(#!/bin/sh

{{env_var_pairs}}

# --- Capture absolute rux path early (before PATH changes) ---
_RUX_BIN="$(command -v rux 2>/dev/null || true)"

# --- This installation ---
_TARVIK_ROOT="{{tarvik_path_escaped}}"
_TARVIK_PYTHON_BIN="{{python_bin_path}}"
_TARVIK_ADDITION_TO_PATH="{{addition_to_path}}"
_TARVIK_SYSTEM_PATH="{{current_system_path}}"
_TARVIK_NAME="{{tarvik_version}}"

# Prints "major.minor" from the framework's tools/cmake/version.cmake.
parse_cmake_version() {
    cmake_file="$_TARVIK_ROOT/tools/cmake/version.cmake"
    if [ ! -f "$cmake_file" ]; then
        printf '%s\n' "Error: CMake version file not found at: $cmake_file" >&2
        return 1
    fi
    major=""
    minor=""
    while IFS= read -r line || [ -n "$line" ]; do
        line=$(printf '%s' "$line" | sed 's/^[[:space:]]*//')
        case "$line" in
            "set(TARVIK_VERSION_MAJOR "*)
                major=$(printf '%s' "$line" | sed -n 's/^set(TARVIK_VERSION_MAJOR[[:space:]]*\([0-9][0-9]*\).*/\1/p')
                ;;
            "set(TARVIK_VERSION_MINOR "*)
                minor=$(printf '%s' "$line" | sed -n 's/^set(TARVIK_VERSION_MINOR[[:space:]]*\([0-9][0-9]*\).*/\1/p')
                ;;
        esac
    done < "$cmake_file"
    if [ -z "$major" ] || [ -z "$minor" ]; then
        printf '%s\n' "Error: Could not find both major and minor version numbers" >&2
        return 1
    fi
    printf '%s.%s\n' "$major" "$minor"
    return 0
}

TARVIK_VERSION=$(parse_cmake_version)
ENV_VAR_PAIRS=$(get_env_var_pairs)

print_env_variables() {
    printf 'PATH=%s\n' "$_TARVIK_ADDITION_TO_PATH"
    printf 'SYSTEM_PATH=%s\n' "$_TARVIK_SYSTEM_PATH"
    printf 'VESK_TARVIK_VERSION=%s\n' "$TARVIK_VERSION"
    printf '%s\n' "$ENV_VAR_PAIRS" | while IFS= read -r _tarvik_pair; do
        [ -n "$_tarvik_pair" ] || continue
        printf '%s=%s\n' "${_tarvik_pair%%:*}" "${_tarvik_pair#*:}"
    done
}

add_env_variable() {
    export VESK_TARVIK_VERSION="$TARVIK_VERSION"
    printf '%s\n' "Added environment variable VESK_TARVIK_VERSION = $VESK_TARVIK_VERSION"
    # Read from a file, not a pipe, so that the exports stay in this shell.
    _tarvik_pairs_file=$(mktemp) || return 1
    printf '%s\n' "$ENV_VAR_PAIRS" > "$_tarvik_pairs_file"
    while IFS= read -r _tarvik_pair; do
        [ -n "$_tarvik_pair" ] || continue
        key=${_tarvik_pair%%:*}
        value=${_tarvik_pair#*:}
        export "$key=$value"
        printf '%s\n' "Added environment variable $key = $value"
    done < "$_tarvik_pairs_file"
    rm -f "$_tarvik_pairs_file"
    unset _tarvik_pairs_file _tarvik_pair key value
}

add_to_path() {
    if [ -n "$_TARVIK_ADDITION_TO_PATH" ]; then
        export PATH="$_TARVIK_ADDITION_TO_PATH:$PATH"
    fi
    echo "Added proper directory to PATH"
}

activate_venv() {
    venv_path="$1"
    if [ -f "$venv_path/bin/activate" ]; then
        . "$venv_path/bin/activate"
        printf '%s\n' "Activated virtual environment at $venv_path"
    else
        printf '%s\n' "Virtual environment not found at $venv_path"
        return 1
    fi
}

is_sourced() {
    if [ -n "${ZSH_EVAL_CONTEXT:-}" ]; then
        case "$ZSH_EVAL_CONTEXT" in
            *:file:*) return 0 ;;
        esac
        return 1
    fi
    if [ -n "${BASH_VERSION:-}" ] && [ "${BASH_SOURCE:-}" != "$0" ]; then
        return 0
    fi
    case "${0##*/}" in
        dash|-dash|bash|-bash|ksh|-ksh|sh|-sh) return 0 ;;
    esac
    return 1
}

if is_sourced; then
    sourced=1
else
    sourced=0
fi

if [ "${1:-}" = "-e" ]; then
    print_env_variables
    exit 0
fi
if [ "$sourced" -eq 0 ]; then
    echo "This script should be sourced, not executed."
    echo "If you want to print environment variables, run it with the -e parameter."
    exit 1
fi

alias tarvik.py='"$_TARVIK_PYTHON_BIN" "$_TARVIK_ROOT/tools/tarvik.py"'

alias vesktool.py='"$_TARVIK_PYTHON_BIN" "$_TARVIK_ROOT/components/vesktool_py/vesktool/vesktool.py"'

alias veskefuse.py='"$_TARVIK_PYTHON_BIN" "$_TARVIK_ROOT/components/vesktool_py/vesktool/veskefuse.py"'

alias vesksecure.py='"$_TARVIK_PYTHON_BIN" "$_TARVIK_ROOT/components/vesktool_py/vesktool/vesksecure.py"'

alias otatool.py='"$_TARVIK_PYTHON_BIN" "$_TARVIK_ROOT/components/app_update/otatool.py"'

alias parttool.py='"$_TARVIK_PYTHON_BIN" "$_TARVIK_ROOT/components/partition_table/parttool.py"'

# --- Main execution ---
add_env_variable
add_to_path
venv_default="{{tarvik_python_env_path_escaped}}"
activate_venv "${TARVIK_PYTHON_ENV_PATH:-$venv_default}"

echo "Environment setup complete for the current shell session."
echo "These changes will be lost when you close this terminal."
printf '%s\n' "You are now using TARVIK version $TARVIK_VERSION."

# Sync selection with rux_tarvik.json for IDEs (silent on failure)
if [ -n "$_RUX_BIN" ] && [ -x "$_RUX_BIN" ]; then
    if "$_RUX_BIN" select "$_TARVIK_NAME" >/dev/null 2>&1; then
        printf '%s\n' "rux select $_TARVIK_NAME"
    fi
fi
)SCRIPT";

// Fish has lists, so each pair is one list element and no temporary file is needed: the for loop
// runs in the shell itself and its "set -gx" exports stay. "string split -m 1" cuts at the first
// colon and leaves later ones in the value. PATH is a list too, so add_to_path splits the joined
// text first: "/a:/b" becomes the elements /a and /b ahead of the old ones. A regex match yields
// the whole match and then the captured digits, hence the test for two elements and the use of
// $found[2].
constexpr std::string_view kFishTemplate =
    R"SCRIPT(# The environment pairs of this installation, one "NAME:value" list element each
set -g FISH_ENV_VAR_PAIRS {{fish_env_var_pairs}}

# --- Capture absolute rux path early (before PATH changes) ---
set -g _RUX_BIN (command -v rux 2>/dev/null; or true)

# --- This installation ---
set -g _TARVIK_ROOT "{{tarvik_path_escaped}}"
set -g _TARVIK_PYTHON_BIN "{{python_bin_path}}"
set -g _TARVIK_ADDITION_TO_PATH "{{addition_to_path}}"
set -g _TARVIK_SYSTEM_PATH "{{current_system_path}}"
set -g _TARVIK_NAME "{{tarvik_version}}"
set -g _TARVIK_VENV_DEFAULT "{{tarvik_python_env_path_escaped}}"

# Prints "major.minor" from the framework's tools/cmake/version.cmake.
function parse_cmake_version
    set -l cmake_file "$_TARVIK_ROOT/tools/cmake/version.cmake"
    if not test -f "$cmake_file"
        echo "Error: CMake version file not found at: $cmake_file" >&2
        return 1
    end
    set -l major
    set -l minor
    while read -l line
        set line (string trim --left -- "$line")
        set -l found (string match -r 'set\(TARVIK_VERSION_MAJOR\s+(\d+)' -- "$line")
        if test (count $found) -ge 2
            set major $found[2]
        end
        set found (string match -r 'set\(TARVIK_VERSION_MINOR\s+(\d+)' -- "$line")
        if test (count $found) -ge 2
            set minor $found[2]
        end
    end < "$cmake_file"
    if test -z "$major"; or test -z "$minor"
        echo "Error: Could not find both major and minor version numbers" >&2
        return 1
    end
    echo "$major.$minor"
end

set -g TARVIK_VERSION (parse_cmake_version)
set -g ENV_VAR_PAIRS $FISH_ENV_VAR_PAIRS

function print_env_variables
    printf 'PATH=%s\n' "$_TARVIK_ADDITION_TO_PATH"
    printf 'SYSTEM_PATH=%s\n' "$_TARVIK_SYSTEM_PATH"
    printf 'VESK_TARVIK_VERSION=%s\n' "$TARVIK_VERSION"
    for pair in $ENV_VAR_PAIRS
        test -n "$pair"; or continue
        set -l kv (string split -m 1 ':' -- "$pair")
        printf '%s=%s\n' "$kv[1]" "$kv[2]"
    end
end

function add_env_variable
    set -gx VESK_TARVIK_VERSION "$TARVIK_VERSION"
    echo "Added environment variable VESK_TARVIK_VERSION = $VESK_TARVIK_VERSION"
    for pair in $ENV_VAR_PAIRS
        test -n "$pair"; or continue
        set -l kv (string split -m 1 ':' -- "$pair")
        set -gx $kv[1] "$kv[2]"
        printf '%s\n' "Added environment variable $kv[1] = $kv[2]"
    end
end

function add_to_path
    if test -n "$_TARVIK_ADDITION_TO_PATH"
        set -l new_paths (string split ':' -- "$_TARVIK_ADDITION_TO_PATH")
        set -gx PATH $new_paths $PATH
    end
    echo "Added proper directory to PATH"
end

function activate_venv
    set -l venv_path $argv[1]
    if test -f "$venv_path/bin/activate.fish"
        source "$venv_path/bin/activate.fish"
        echo "Activated virtual environment at $venv_path"
    else if test -f "$venv_path/bin/activate"
        source "$venv_path/bin/activate"
        echo "Activated virtual environment at $venv_path (bash-style)"
    else
        echo "Virtual environment not found at $venv_path"
        return 1
    end
end

# Sourced (by "source" or ".", from any fish, interactive or not), the stack
# holds the sourcing of this file; run as fish's own script, it is empty here.
if not status stack-trace | string length -q
    if test "$argv[1]" = "-e"
        print_env_variables
        exit 0
    end
    echo "This script should be sourced, not executed."
    echo "If you want to print environment variables, run it with the -e parameter."
    exit 1
end

# Define functions for TARVIK tools
function tarvik.py
    $_TARVIK_PYTHON_BIN "$_TARVIK_ROOT/tools/tarvik.py" $argv
end

function vesktool.py
    $_TARVIK_PYTHON_BIN "$_TARVIK_ROOT/components/vesktool_py/vesktool/vesktool.py" $argv
end

function veskefuse.py
    $_TARVIK_PYTHON_BIN "$_TARVIK_ROOT/components/vesktool_py/vesktool/veskefuse.py" $argv
end

function vesksecure.py
    $_TARVIK_PYTHON_BIN "$_TARVIK_ROOT/components/vesktool_py/vesktool/vesksecure.py" $argv
end

function otatool.py
    $_TARVIK_PYTHON_BIN "$_TARVIK_ROOT/components/app_update/otatool.py" $argv
end

function parttool.py
    $_TARVIK_PYTHON_BIN "$_TARVIK_ROOT/components/partition_table/parttool.py" $argv
end

# --- Main execution ---
add_env_variable
add_to_path
if set -q TARVIK_PYTHON_ENV_PATH; and test -n "$TARVIK_PYTHON_ENV_PATH"
    activate_venv "$TARVIK_PYTHON_ENV_PATH"
else
    activate_venv "$_TARVIK_VENV_DEFAULT"
end

echo "Environment setup complete for the current shell session."
echo "These changes will be lost when you close this terminal."
echo "You are now using TARVIK version $TARVIK_VERSION."

# Sync selection with rux_tarvik.json for IDEs (silent on failure)
if test -n "$_RUX_BIN"; and test -x "$_RUX_BIN"
    "$_RUX_BIN" select "$_TARVIK_NAME" >/dev/null 2>&1; and echo "rux select $_TARVIK_NAME"
end
)SCRIPT";

/// The lines of a template that every script written from it carries as
/// they are, the first line first: no value is put into them.
constexpr std::string_view kPosixSignature[] = {
    "#!/bin/sh",
    "# --- Capture absolute rux path early (before PATH changes) ---",
    R"LINE(_RUX_BIN="$(command -v rux 2>/dev/null || true)")LINE",
    "# Sync selection with rux_tarvik.json for IDEs (silent on failure)",
    R"LINE(    if "$_RUX_BIN" select "$_TARVIK_NAME" >/dev/null 2>&1; then)LINE",
};
// These lines must stay equal to the template's, leading spaces included. If a template line
// changes and its copy here does not, scripts written from then on are no longer recognised, and
// activation_script_refusal would treat them as the user's own files. If both change, scripts
// written by earlier runs lose recognition in the same way. A line with a placeholder cannot serve
// here, because rendering replaces it. The fish script has no shebang, so its opening comment is
// the first line.
constexpr std::string_view kFishSignature[] = {
    R"LINE(# The environment pairs of this installation, one "NAME:value" list element each)LINE",
    "# --- Capture absolute rux path early (before PATH changes) ---",
    "set -g _RUX_BIN (command -v rux 2>/dev/null; or true)",
    "# Sync selection with rux_tarvik.json for IDEs (silent on failure)",
    R"LINE(    "$_RUX_BIN" select "$_TARVIK_NAME" >/dev/null 2>&1; and echo "rux select $_TARVIK_NAME")LINE",
};

/// Whether the text begins with the signature's first line and holds each
/// of its other lines as a whole line.
template <std::size_t N>
bool carries(std::string_view text, const std::string_view (&signature)[N]) {
  // The first line is tied to the start of the text, while the others may stand anywhere after it,
  // so it is checked apart from them.
  const std::string_view first = signature[0];
  // The order of the two tests matters: substr throws when its start lies beyond the end, and the
  // first test has already returned false for a text shorter than the line. A text that ends right
  // after the line gives an empty piece and fails too. With "#!/bin/sh", nine characters long, the
  // character at index 9 must be the line feed, so "#!/bin/sh -e" fails on the space and a file
  // with CRLF line ends fails on the carriage return.
  if (text.substr(0, first.size()) != first || text.substr(first.size(), 1) != "\n") return false;
  // Starts at 1 because entry 0 was checked above. N is deduced from the array, so a line added to
  // a signature is checked without further change.
  for (std::size_t i = 1; i < N; ++i) {
    // The line feeds on both sides make this a whole-line match: a line that is indented
    // differently, has text added at its end or is commented out does not count. The leading one
    // can be required because the first line always stands before these, and the trailing one
    // means that a text cut off right after the line does not match.
    const std::string line = "\n" + std::string(signature[i]) + "\n";
    // Each search begins at the start of the text, so neither the order of the lines nor their
    // repetition matters. One missing line is enough to say no, which keeps a file that shares
    // just the shebang from being taken for a script of rux.
    if (text.find(line) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

// The view points at a constant with static storage, so it stays valid for the whole run and the
// caller need not copy it. The placeholders are still in the text; render_template fills them from
// the variables built for the same shell, since the two scripts quote their values differently.
std::string_view activation_template(ScriptShell shell) {
  // Every value other than Posix gets the fish text, so a further ScriptShell value needs its own
  // case here.
  return shell == ScriptShell::Posix ? kPosixTemplate : kFishTemplate;
}

// The caller does not say which shell the text is for, so a fish script found under the name of a
// POSIX one still counts as written by rux. An empty text matches neither signature.
bool is_rux_activation_script(std::string_view text) {
  // The signatures begin with different first lines, so at most one can match, and the order of
  // the two calls does not affect the answer.
  return carries(text, kPosixSignature) || carries(text, kFishSignature);
}

}  // namespace rux
