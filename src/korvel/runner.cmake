# Sources of the command runner
