// The delegation roster handed to every card run.
//
// Every visible agent becomes one entry of a JSON object keyed by the name the CLI
// delegates to; the roster travels with `--agents`, so an agent is usable wherever its
// file lies. Agents whose body does not already deal with their memory folder are told to
// read their lessons first and to log what they learnt last.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace mossdeck {
class Settings;
}

namespace mossdeck::agents {

//! Texts that show a body already handles its own memory (plain substring tests).
inline constexpr const char* RECALL_MARKERS[] = {"회상", "STEP 0", "[기록]", "golden.md", "journal.md", "agent_memory"};
//! Put before the body; `{mem}` is the agent's memory folder.
inline constexpr const char* RECALL_TMPL =
    "[STEP 0 - 회상] 작업 시작 전, 아래 경로에서 자신의 학습 내역을 읽어라 (파일이 없으면 스킵):\n"
    "  {mem}/golden.md  — 반복 검증된 핵심 교훈\n"
    "  {mem}/journal.md — 최근 작업 기록\n"
    "\n";
//! Put after the body.
inline constexpr const char* RECORD_TMPL =
    "\n\n[마지막 STEP - 기록] 작업 완료 후, 이번 작업에서 배운 핵심·주의사항이 있으면 "
    "{mem}/journal.md 에 날짜와 한 줄 요약으로 추가하라 (파일이 없으면 새로 생성).";
//! Model value that means "the run's own model".
inline constexpr const char* MODEL_INHERIT = "inherit";

//! The roster object of the agents visible in the working folder (may be empty).
nlohmann::ordered_json agents_json(const Settings& settings);

//! `--agents` and the JSON roster of the sub-agents visible in the working folder, or
//! nothing at all when there are none (or the roster cannot be built).
std::vector<std::string> agents_args(const Settings& settings);

}  // namespace mossdeck::agents
