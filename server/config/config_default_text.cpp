// The documented default configuration, written as "vyr-server.toml" on first
// start. tests/data/default-config.toml holds the same text; reading it back
// must give exactly the built-in defaults.
#include "config/config.hpp"

namespace vyr::server {
namespace {

// The raw string starts straight after "(", so the written file begins with "#" and not with an
// empty line, and it runs to the first ")VYR" followed by a quote; the text must not hold that
// sequence. Quotes and backslashes stand as they are. On a first start this text is written and
// then read back through Config::load_from, so a syntax slip, a misspelt key or a value of the
// wrong type here makes that start fail. Lines such as "# name = ..." are TOML comments: they set
// nothing, and the built-in value stays.
constexpr std::string_view text = R"VYR(# vyr-server.toml: configuration of the vyr cooperative multiplayer server.
#
# The server writes this file as "vyr-server.toml" in the directory it is run
# from the first time it starts without one. It never overwrites an existing
# file. Edit it and restart the server for changes to take effect.
#
# To use another file, set VYR_CONFIG to its path. That file must already
# exist; the server never creates it.
#
# Every setting is optional and the values shown are the defaults, so a file
# needs only the lines that change a value.

[server]
# Local address and UDP port of the game endpoint, as ip:port (an IPv6 address
# goes in square brackets, as in "[::1]:27015"). Host names are not accepted.
# Game connections and server-browser queries share this one port. The first
# command-line argument, when given, replaces this value.
bind_addr = "127.0.0.1:27015"
# Most players connected at once; a player who joins when the limit is reached
# is refused. The server browser and the registry advertise it as the slot
# count. 0 means no limit.
max_players = 0

[interest]
# Distance in metres within which two players outdoors see each other.
# Indoors it is not used: players see everyone in the same interior cell.
# A value that is not greater than 0 acts as 250.0, and so does nan.
exterior_radius_meters = 250.0

[authority]
# One player's game simulates each loaded cell for everyone in it. Seconds that
# game may stop reporting a running world before its cells are handed to
# another player who has them loaded: never sooner, and at most 2 seconds
# later (the server counts whole seconds and looks once a second, when a
# player's report arrives). Below about 3 seconds ordinary stutter starts to
# count as a stall; raise it for slow machines. 0 turns stall handover off,
# and declared pauses with it.
stall_seconds = 5
# Whether a game's own report that it has stopped is believed: a loading
# screen, fast travel or respawn moves its cells on at once, any other pause
# (such as an open menu) no sooner than stall_seconds after it was reported.
# No effect when stall_seconds is 0.
honour_declared_pause = true
# Seconds a cell keeps its portable name after its last player left it,
# counted whether or not that player stays connected and across a server
# restart, so a player back from a game restart, a long load screen or a trip
# elsewhere finds its cell under the name it left it with. The price: a
# client that named a made-up cell by a real cell's name first keeps that
# name as long after it leaves, and the real cell's players wait that long
# for it. From 1 to 86400 (a day).
cell_name_grace_secs = 600

[gameplay]
# Difficulty of the whole session, told to every player's game while it is
# connected. One of "very_easy", "easy", "normal", "hard", "very_hard",
# "survival" (exactly, in lower case). "survival" is the game's survival mode.
difficulty = "normal"
# Seconds a downed player waits for a revive before bleeding out and getting
# up again at low health near where they fell. 0 means never: a downed player
# stays down until revived.
bleedout_seconds = 30
# Whether players may place short-lived party pings.
pings_enabled = true
# Seconds a party ping stays. Must be at least 1 while pings are enabled.
ping_duration_seconds = 45
# How far back along their trail, in metres, a bled-out player comes back.
# 0 brings the player back where they fell.
respawn_distance_meters = 100
# Radius in metres around that spot that must hold nothing hostile; a spot that
# fails is passed over for one further back. 0 turns the test off. Beyond about
# 90 every spot fails and the setting stops having any effect.
respawn_clear_radius_meters = 15

[presentation]
# Whose nametags each player sees: "off" (nobody's), "party" (party members'
# only) or "everyone". This decides whose nametag exists, not how far it shows.
nametags = "everyone"
# Whose position markers each player sees on the in-game map: "off", "party"
# or "everyone". Not limited by the interest radius.
map_markers = "everyone"

[chat]
# Typed chat at all. When false every message is refused and the sender is
# told why.
enabled = true
# How far proximity chat carries outdoors, in game units; 4096 is the width of
# one exterior cell, about 58 metres. Indoors everyone in the same interior
# cell hears it. Must be a finite number greater than 0.
proximity_radius_units = 4096.0
# Messages one player may send in each 10-second window. 0 means no limit.
rate_limit_per_10s = 10

[kill_experience]
# Who shares a kill's experience besides the killer, who always gets the full
# amount: "none" (nobody), "party" (the killer's party, at any distance),
# "party_ranged" (party members within radius_meters) or "ranged" (every
# player within radius_meters, which on a public server pays bystanders).
sharing = "party"
# What each sharer gets, in percent of the killer's amount, from 0 to 100.
# 0 turns sharing off.
share_percent = 25
# How near the killer a player must be to share, in metres; used only by
# "party_ranged" and "ranged", which need a finite number greater than 0.
radius_meters = 100.0

[persistence]
# Relative paths in this section are taken against the directory of this
# file, not the working directory.
#
# Save file of the server-owned world: container contents, world changes and
# the objects players create. It is restored at start when it exists. The
# empty string turns saving off, and then nothing survives a restart.
save_game_path = "state/server-save.vyrg"
# Older snapshot file that holds world changes only. It is read at start and
# written after world changes only while save_game_path is "".
# world_snapshot_path = "state/world-mutations.bin"
# Seconds of real time after which a looted item or a killed actor counts as
# respawned by the game. 0 means never: a cleared place stays cleared. A low
# value can duplicate items.
respawn_interval_secs = 0

[logging]
# How much is logged is set by the VYR_LOG variable (default
# "info,vyr_server=debug"); console output goes on in any case. Set NO_COLOR to
# a non-empty value for a console without colour.
#
# The log file, appended to. A relative path is taken against the working
# directory. Its directory is created at start. The log file cannot be turned
# off: the empty string names no file that can be opened, and stops the server
# at start.
file_path = ".logs/vyr-server.log"
# Size of the live log file, in megabytes, at which it is rolled aside as
# "vyr-server.log.1" (older ones become .2, .3, ...). 0 turns rotation off.
max_file_megabytes = 128
# Number of log files kept, the live one included; the oldest is deleted.
# 0 turns rotation off.
max_files = 4

[query]
# Whether the server answers server-browser queries. Queries arrive on the
# [server] port. When false anyone who knows the address can still join.
enabled = true
# Asks for the server to be listed publicly (this also needs [registry]
# announce). A publicly listed server must require signed-in accounts, so this
# cannot be true while [identity] allow_local_accounts is true.
public = false
# Name shown in the server browser, at most 64 bytes.
# name = "Duskmere server"
# Description shown in the server browser, at most 512 bytes.
# description = """
# Relaxed co-op, main story first.
# Be kind in chat."""
# Up to 8 short labels players can filter on; "PvE" and "pve" are the same tag.
# tags = ["pve", "story"]
# Server icon: a PNG of at most 100 by 100 pixels and 32 KiB. A relative path
# is taken against the directory of this file.
# icon_path = "icon.png"
# Whether query answers list the names of the connected players.
show_player_names = false
# Queries accepted from one address in each 10-second window. 0 means no limit.
rate_limit_per_10s = 5

[identity]
# Whether a player may join with a key generated on their own machine instead
# of a signed-in account. When false only signed-in accounts can join.
allow_local_accounts = true
# Base URL of the backend that serves the key account identities are verified
# against, with or without "/api/v1". White space around it is ignored. Empty
# means: use [registry] base_url.
# When both are empty, signed-in accounts cannot be verified on this server.
# backend_url = "https://backend.example.com"

[registry]
# Whether the server publishes itself to the server registry with periodic
# heartbeats. While this is false nothing is published, but a base_url set
# below is still asked, at start and every hour, for the key signed-in
# accounts are verified against (unless [identity] backend_url names another).
announce = false
# Base URL of the registry backend, with or without "/api/v1", such as
# "https://backend.example.com". White space around it is ignored. Empty, as
# out of the box, means the server contacts no backend: set it to publish the
# server or to verify signed-in accounts.
base_url = ""
# The token issued when this server's address was claimed; sent with every
# heartbeat. White space around it is ignored. Empty means the server does not
# publish itself. Guard it like a password. Better: leave it out of this file
# and name a file holding it in VYR_REGISTRY_TOKEN_FILE, which replaces this
# value.
# token = "paste-the-issued-token-here"
# The address players connect to, when it differs from bind_addr (behind a
# router or in a container). Empty means the bound address.
# public_address = "203.0.113.10:27015"
# Seconds between heartbeats; a value below 15, 0 included, acts as 15.
heartbeat_secs = 60

[admin]
# Administrator password, as an Argon2id hash string printed by the
# vyr-admin-password tool; never the password itself. White space around it is
# ignored. Empty, as out of the box, leaves administration off. Guard this
# file: anyone who reads it can use the hash.
# password_hash = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0$aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaA"
# Wrong passwords allowed before attempts are refused for a while. 0 acts as 1.
max_password_attempts = 5
# Seconds attempts are then refused; doubles while guessing goes on, up to one
# hour. 0 acts as 1, and a value above 3600 acts as 3600.
password_lockout_secs = 60
# Accounts that would be administrators without a password. Not implemented:
# a non-empty list stops the server at start.
# account_ids = ["00000000-0000-0000-0000-000000000000"]

[quests]
# Whether quest progress is recorded and shown to each player's party. Quests
# never advance on anybody's game because of this.
enabled = true
# Which quests count: "allow_list" (the shipped storyline quests, the types in
# allowed_types and extra_allowed_quests) or "all_but_denied" (every quest but
# denied_quests).
policy = "allow_list"
# Quest type numbers recorded under "allow_list": 1 main quest, 2 to 5 faction
# storylines, 6 miscellaneous, 7 side quests, 8 to 10 add-on content.
allowed_types = [1, 2, 3, 4, 5]
# Editor ids of further quests to record under "allow_list", such as mod quests.
# extra_allowed_quests = ["MyModQuest01"]
# Editor ids of quests never recorded, under either policy.
# denied_quests = ["NoisyQuest"]

[globals]
# Whether the game's global variables are held in agreement between players.
enabled = true
# Which globals count: "allow_list" (the shipped set and extra_allowed_globals)
# or "all_but_denied" (every global but denied_globals). The game's clock,
# timescale and companion globals are never shared.
policy = "allow_list"
# Editor ids of further globals to hold in agreement, such as a mod's counters.
# extra_allowed_globals = ["MyModCounter"]
# Editor ids of globals never held in agreement.
# denied_globals = ["NoisyGlobal"]

[network]
# Threads that own the players' connections: each receives, decrypts,
# acknowledges, builds, protects and sends the packets of its own
# connections. The game session runs on the first; with three or more, that
# one owns no connections. 0 chooses one for each core but one, and at least
# one; at most 64 are used. The handshake budget and the other bounds hold
# for the whole server.
transport_threads = 0
)VYR";

}  // namespace

// The view points at a string literal, which lives as long as the program, so callers may keep it
// without copying. write_default_file writes these bytes unchanged; a key added to a record and
// its field table in config_reader.cpp needs its line here too if first-start files are to show
// it.
std::string_view documented_default_config() { return text; }

}  // namespace vyr::server
