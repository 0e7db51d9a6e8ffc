# Writes the three data documents the server compiles in, with synthetic
# entries: the activation policy, the activation base scripts and the sync
# policy lists.
#
#   cmake -P scripts/generate-game-data.cmake              rewrites data/
#   cmake -DOUT_DIR=<dir> -P scripts/generate-game-data.cmake
#
# The real documents are data of the host game, which this project does not
# have. These have exactly their form, and every entry in them is invented:
# a plug-in "Hostgame.dat" and made-up scripts, bases, quests and globals.
# An operator builds with their own files instead through -DVYR_GAME_DATA_DIR
# (see README.md). The output depends on nothing but this file.
cmake_minimum_required(VERSION 3.25)

if(NOT OUT_DIR)
  get_filename_component(OUT_DIR "${CMAKE_CURRENT_LIST_DIR}/../data" ABSOLUTE)
endif()
file(MAKE_DIRECTORY "${OUT_DIR}")

set(PLUGIN "Hostgame.dat")
set(RECORD_KINDS ACTI DOOR CONT TERM FURN LIGH MSTT FLOR)
set(REVIEWED "2026-01-15")

# JSON string literal of a text without quotes or backslashes.
function(json_string out text)
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

# A JSON array of strings on one line.
function(json_string_list out)
  set(items)
  foreach(text IN LISTS ARGN)
    list(APPEND items "\"${text}\"")
  endforeach()
  list(JOIN items ", " joined)
  set(${out} "[${joined}]" PARENT_SCOPE)
endfunction()

# "SynthSafeScript07" and friends: names with two-digit numbers.
function(numbered out prefix n)
  if(n LESS 10)
    set(${out} "${prefix}0${n}" PARENT_SCOPE)
  else()
    set(${out} "${prefix}${n}" PARENT_SCOPE)
  endif()
endfunction()

# Joins the lines of a list of JSON values into an indented array body.
function(array_body out indent)
  list(JOIN ARGN ",\n${indent}" joined)
  set(${out} "${indent}${joined}" PARENT_SCOPE)
endfunction()

# ---- The scripts --------------------------------------------------------------
# Ten scripts are admitted; five stand for quest content and are not.
set(SAFE_SCRIPTS)
foreach(i RANGE 1 10)
  numbered(name "SynthSafeScript" ${i})
  list(APPEND SAFE_SCRIPTS ${name})
endforeach()
set(QUEST_SCRIPTS)
foreach(i RANGE 1 5)
  numbered(name "SynthQuestScript" ${i})
  list(APPEND QUEST_SCRIPTS ${name})
endforeach()

# ---- The bases ------------------------------------------------------------------
# 58 activatable bases, local form ids 0x010000 upwards, in groups:
#   0-19  one admitted script                         admitted
#   20-23 one admitted script written in lower case   admitted (case ignored)
#   24-27 two admitted scripts                        admitted
#   28-29 three admitted scripts, one in upper case   admitted
#   30-35 one admitted and one quest script           not admitted
#   36-55 one quest script                            not admitted
#   56-57 one quest script, admitted one by one in the policy's base list
# so 30 bases pass the rule that every script be admitted, and 32 are allowed.
set(BASE_COUNT 58)
math(EXPR LAST_BASE "${BASE_COUNT} - 1")
set(FIRST_FORM 65536)  # 0x010000

function(base_scripts_of out i)
  math(EXPR safe "${i} % 10")
  list(GET SAFE_SCRIPTS ${safe} first)
  math(EXPR next "(${i} + 1) % 10")
  list(GET SAFE_SCRIPTS ${next} second)
  math(EXPR third_index "(${i} + 2) % 10")
  list(GET SAFE_SCRIPTS ${third_index} third)
  math(EXPR quest "${i} % 5")
  list(GET QUEST_SCRIPTS ${quest} quest_script)
  if(i LESS 20)
    set(scripts ${first})
  elseif(i LESS 24)
    string(TOLOWER "${first}" lower)
    set(scripts ${lower})
  elseif(i LESS 28)
    set(scripts ${first} ${second})
  elseif(i LESS 30)
    string(TOUPPER "${third}" upper)
    set(scripts ${first} ${second} ${upper})
  elseif(i LESS 36)
    set(scripts ${first} ${quest_script})
  else()
    set(scripts ${quest_script})
  endif()
  set(${out} ${scripts} PARENT_SCOPE)
endfunction()

function(base_fields out i)
  math(EXPR form "${FIRST_FORM} + ${i}")
  math(EXPR kind_index "${i} % 8")
  list(GET RECORD_KINDS ${kind_index} kind)
  if(i LESS 10)
    set(editor "SynthActivator000${i}")
  else()
    set(editor "SynthActivator00${i}")
  endif()
  set(${out} "\"plugin\": \"${PLUGIN}\", \"local_form_id\": ${form}, \"editor_id\": \"${editor}\", \"record\": \"${kind}\""
      PARENT_SCOPE)
endfunction()

# ---- activation_base_scripts.json ---------------------------------------------
set(records)
foreach(i RANGE 0 ${LAST_BASE})
  base_fields(fields ${i})
  base_scripts_of(scripts ${i})
  json_string_list(script_list ${scripts})
  list(APPEND records "{${fields}, \"scripts\": ${script_list}}")
endforeach()
array_body(base_records "    " ${records})

set(comment_lines
  "SYNTHETIC DATA. Every entry below is invented, none describes a real game."
  "This file has the form of the generated base-to-scripts list: for each activatable base form, the scripts it attaches."
  "Produced by scripts/generate-game-data.cmake, do not edit by hand."
  "An operator replaces it with their own list through -DVYR_GAME_DATA_DIR.")
json_string_list(comment ${comment_lines})
file(WRITE "${OUT_DIR}/activation_base_scripts.json"
"{
  \"_comment\": ${comment},
  \"base_scripts\": [
${base_records}
  ]
}
")

# ---- activation_policy.json ---------------------------------------------------
set(script_records)
foreach(script IN LISTS SAFE_SCRIPTS)
  list(APPEND script_records
    "{\"script\": \"${script}\", \"reviewed\": \"${REVIEWED}\", \"residue\": [\"synthetic: a message on the replaying player's screen\"], \"finding\": \"synthetic entry: replaying it changes only the activated reference\"}")
endforeach()
array_body(allowed_scripts "    " ${script_records})

set(base_records)
foreach(i 56 57)
  base_fields(fields ${i})
  base_scripts_of(scripts ${i})
  json_string_list(script_list ${scripts})
  list(APPEND base_records
    "{${fields}, \"scripts\": ${script_list}, \"reviewed\": \"${REVIEWED}\", \"finding\": \"synthetic entry: this base uses its quest script only to play a sound\", \"why_a_base_and_not_the_script\": \"synthetic entry: the script's other bases advance a quest\"}")
endforeach()
array_body(allowed_bases "    " ${base_records})

base_fields(held_first 30)
base_fields(held_second 31)
list(GET QUEST_SCRIPTS 0 held_script)
set(held_records
  "{${held_first}, \"held_back\": \"synthetic entry: its second script starts a quest stage\"}"
  "{${held_second}, \"held_back\": \"synthetic entry: its second script gives an item\"}"
  "{\"script\": \"${held_script}\", \"reviewed\": \"${REVIEWED}\", \"held_back\": \"synthetic entry: it advances quest stages\"}")
array_body(held_back "    " ${held_records})

set(comment_lines
  "SYNTHETIC DATA. Every entry below is invented, none describes a real game."
  "This file has the form of the curated activation policy: the scripts whose activation is safe to replay on every player's game, and single bases admitted in addition."
  "A base is admitted when it attaches at least one script and every one of its scripts is listed here (letter case aside), or when it is listed under allowed_activation_bases."
  "reviewed_not_admitted records reviews that were held back, it is not a deny list and is not read."
  "Produced by scripts/generate-game-data.cmake, do not edit by hand."
  "An operator replaces it with their own policy through -DVYR_GAME_DATA_DIR.")
json_string_list(comment ${comment_lines})
file(WRITE "${OUT_DIR}/activation_policy.json"
"{
  \"_comment\": ${comment},
  \"allowed_activation_scripts\": [
${allowed_scripts}
  ],
  \"allowed_activation_bases\": [
${allowed_bases}
  ],
  \"reviewed_not_admitted\": [
${held_back}
  ]
}
")

# ---- sync_policy_data.json ----------------------------------------------------
# Both lists sorted by byte value, without duplicates even when case is
# ignored, and without the reserved global names.
set(quests)
foreach(letter A B C D E F)
  list(APPEND quests "SynthQuest${letter}")
endforeach()
set(globals)
foreach(letter A B C D E F)
  foreach(i RANGE 1 4)
    list(APPEND globals "SynthQuest${letter}Stage${i}Done")
  endforeach()
endforeach()
list(SORT globals)
json_string_list(quest_list ${quests})
json_string_list(global_list ${globals})
file(WRITE "${OUT_DIR}/sync_policy_data.json"
"{
  \"_comment\": \"SYNTHETIC DATA, produced by scripts/generate-game-data.cmake: invented quest and global editor ids of the form the server expects. Not configuration; an operator replaces the file through -DVYR_GAME_DATA_DIR.\",
  \"generated_from\": [\"${PLUGIN}\"],
  \"quests\": ${quest_list},
  \"globals\": ${global_list}
}
")

# -DCOMPARE_DIR=<dir>: fail unless <dir> holds exactly these documents (the
# tests check the committed data/ this way).
if(COMPARE_DIR)
  foreach(doc activation_policy.json activation_base_scripts.json sync_policy_data.json)
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${OUT_DIR}/${doc}" "${COMPARE_DIR}/${doc}"
                    RESULT_VARIABLE differs)
    if(differs)
      message(FATAL_ERROR "${COMPARE_DIR}/${doc} is not what scripts/generate-game-data.cmake writes")
    endif()
  endforeach()
endif()
