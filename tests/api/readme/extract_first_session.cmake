# Writes the C program of README.md's "A first session" (the fenced block
# between the first-session markers) to OUTPUT. Run with cmake -P.
file(READ ${README} text)
string(REGEX MATCH "<!-- first-session[^\n]*-->\n```c\n(.*)\n```\n<!-- /first-session -->" found "${text}")
if(NOT found)
  message(FATAL_ERROR "${README} has no first-session program between its markers")
endif()
file(WRITE ${OUTPUT} "/* Generated from README.md: do not edit. */\n${CMAKE_MATCH_1}\n")
