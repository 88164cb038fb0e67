/*
 * Orders two filters by priority, the lower number first.
 */
#include "mime/Filter.h"

#include "foundation/PDException.h"
#include "foundation/PDFormat.h"

int Filter::compare(const Filter& other) const
{
    // Identity is tested first, since a filter shares its priority with itself and would raise
    // below.
    if (&other == this)
        return 0;
    if (priority_ == other.priority_)
        PDException::raise(NSInternalInconsistencyException,
                           PDFormat("Filter %@ has same priority (%d) as filter %@", className(), priority_,
                                    other.className()));
    return priority_ < other.priority_ ? -1 : 1;
}
