# Runs an installed program as a systemd unit would, without systemd (which is not PID 1 on a
# build machine): its ExecStart with $OCULET_OPTIONS from its EnvironmentFile split at
# spaces, in its WorkingDirectory, with its credentials in $CREDENTIALS_DIRECTORY. Sourced by
# the packaging tests; every absolute path of the unit is taken inside ROOT.

# unit_prepare ROOT UNIT [INSTANCE]: reads the unit (%i is INSTANCE) and sets
#   unit_argv     the command line, the binary inside ROOT
#   unit_dir      the working folder inside ROOT (made, as StateDirectory= makes it)
#   unit_defaults the environment file inside ROOT
#   unit_secrets  the folder LoadCredential= reads, inside ROOT
#   unit_ids      the credentials' names
unit_prepare() {
    local root=$1 file=$2 instance=${3:-}
    local text
    text=$(sed "s/%i/$instance/g" "$file")
    value() { sed -n "s/^$1=//p" <<<"$text"; }
    local exec_start
    read -r -a exec_start <<<"$(value ExecStart)"
    unit_defaults=$root$(value EnvironmentFile)
    [[ -f $unit_defaults ]] || { echo "unit: no $unit_defaults" >&2; return 1; }
    unit_dir=$root$(value WorkingDirectory)
    mkdir -p "$unit_dir"
    unit_ids=() unit_secrets=
    local credential
    while IFS= read -r credential; do
        unit_ids+=("${credential%%:*}")
        unit_secrets=$root$(dirname "${credential#*:}")
    done < <(value LoadCredential)
    # systemd's reading of the file: KEY=VALUE lines, the value perhaps in double quotes.
    local options
    options=$(sed -n 's/^OCULET_OPTIONS=//p' "$unit_defaults" | tail -1)
    [[ $options == \"*\" ]] && options=${options:1:-1}
    unit_argv=("$root${exec_start[0]}")
    local word split
    for word in "${exec_start[@]:1}"; do
        if [[ $word == '$OCULET_OPTIONS' ]]; then
            read -r -a split <<<"$options"
            unit_argv+=("${split[@]}")
        else
            unit_argv+=("$word")
        fi
    done
}

# unit_credentials DIR: copies the unit's credentials as systemd does (read as root, given to
# the service readable by it alone); a missing file becomes an empty one (SetCredential=).
unit_credentials() {
    local dir=$1 id
    mkdir -p "$dir"
    for id in "${unit_ids[@]}"; do
        if [[ -f $unit_secrets/$id ]]; then cp "$unit_secrets/$id" "$dir/$id"; else : >"$dir/$id"; fi
        chmod 400 "$dir/$id"
    done
    chmod 500 "$dir"
}

# unit_start CREDENTIALS ARGS...: starts unit_argv ARGS... in unit_dir, its output in
# unit_dir/out and unit_dir/err, with CREDENTIALS as $CREDENTIALS_DIRECTORY; unit_pid is its pid.
unit_start() {
    local credentials=$1
    shift
    mkdir -p "$unit_dir/run"
    chmod 700 "$unit_dir/run"
    # --foreground: a SIGTERM to unit_pid reaches the program once. Without it, timeout passes
    # the signal to the program and then to its whole process group, the program again; a
    # second SIGTERM that comes after the first was handled ends the program at once (status
    # 143), as a second Ctrl-C does, which on a busy machine happened now and then.
    (cd "$unit_dir" && exec env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM \
        XDG_RUNTIME_DIR="$unit_dir/run" CREDENTIALS_DIRECTORY="$credentials" \
        timeout --foreground 120 "${unit_argv[@]}" "$@" >"$unit_dir/out" 2>"$unit_dir/err") &
    unit_pid=$!
}

# unit_wait_for FILE PATTERN [TENTHS]: waits until a line of FILE matches the extended regular
# expression (default 60 s), or the program has ended; false then.
unit_wait_for() {
    local file=$1 pattern=$2 tenths=${3:-600} _
    for _ in $(seq "$tenths"); do
        grep -Eq "$pattern" "$file" 2>/dev/null && return 0
        kill -0 "$unit_pid" 2>/dev/null || break
        sleep 0.1
    done
    grep -Eq "$pattern" "$file" 2>/dev/null
}
