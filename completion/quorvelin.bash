# bash completion for quorvelin: commands, their options, option values and
# paths. Needs nothing from the bash-completion package.

_quorvelin() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local previous=${COMP_WORDS[COMP_CWORD - 1]}
    local commands="hash compare match cluster convert index serve"
    local common="--recursive --follow-links --jobs --format --output --files-from --null --quiet
                  --verbose --data --plain --help"

    if [ "$COMP_CWORD" -eq 1 ]; then
        COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
        return
    fi
    case $previous in
        -f | --format)
            case ${COMP_WORDS[1]} in
                hash | convert) COMPREPLY=($(compgen -W "text csv jsonl store" -- "$cur")) ;;
                *) COMPREPLY=($(compgen -W "text csv jsonl" -- "$cur")) ;;
            esac
            return
            ;;
        -j | --jobs | -t | --threshold | -s | --significance | --listen | --max-body | --cors-origin)
            return
            ;;
        -o | --output | -k | --known | --files-from | --token-file)
            _quorvelin_paths
            return
            ;;
    esac
    if [[ $cur == -* ]]; then
        local options=$common
        case ${COMP_WORDS[1]} in
            index) options="--jobs --files-from --null --quiet --help" ;;
            hash) options+=" --code --no-code" ;;
            convert) options+=" --no-code" ;;
            match) options+=" --known --threshold --significance --small --exact --containment --code --no-code --code-score" ;;
            cluster) options+=" --threshold --significance --small --exact --code --no-code --code-score" ;;
            serve) options="--known --listen --token-file --cors-origin --max-body --jobs --quiet --help" ;;
        esac
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi
    _quorvelin_paths
}

# Paths, one a line, so that names with blanks stay whole.
_quorvelin_paths() {
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "${COMP_WORDS[COMP_CWORD]}")
}
complete -F _quorvelin quorvelin
