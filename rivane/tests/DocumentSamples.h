#pragma once
// Documents a test saw Rivane publish, kept for the check of the README's
// document tables (tools/doc-tables/tests/check_documents.py): written only
// when ULVO_DOCUMENT_SAMPLES names a folder, as
// <folder>/rivane/<name, '/' written '.'>.json, the list of the documents.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace rivanetest {

inline void keepDocumentSamples(std::string name, const nlohmann::json& documents)
{
    const char* folder = std::getenv("ULVO_DOCUMENT_SAMPLES");
    if (!folder || !*folder)
        return;
    const std::filesystem::path dir = std::filesystem::path(folder) / "rivane";
    std::filesystem::create_directories(dir);
    std::replace(name.begin(), name.end(), '/', '.');
    std::ofstream(dir / (name + ".json")) << documents.dump(2);
}

// A card answer kept in two: the answer, its card data an empty object, as
// `card/readResp`; the card data under its layout's name, `card/data:<layout>`.
inline void keepCardAnswer(const std::string& answered, const nlohmann::json& answer)
{
    nlohmann::json outer = answer;
    outer["data"] = nlohmann::json::object();
    keepDocumentSamples(answered, nlohmann::json::array({outer}));
    keepDocumentSamples("card/data:" + answer.value("template", std::string("unknown")),
                        nlohmann::json::array({answer.value("data", nlohmann::json::object())}));
}

} // namespace rivanetest
