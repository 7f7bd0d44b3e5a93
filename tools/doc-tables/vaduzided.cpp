#include "Manager.h"
#include "Rules.h"

nlohmann::json doctables::vaduzided()
{
    return {{"rules", rulesJson(Vaduzided::Manager::fileSchema().rules())}};
}
