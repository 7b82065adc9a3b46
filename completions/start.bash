# bash completion for start
