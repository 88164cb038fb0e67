#include "foundation/PDHost.h"

#include "foundation/PDSystem.h"

std::string PDHost::name() const
{
    std::string name = PDSystem::hostName();
    return name.empty() ? "localhost" : name;
}
