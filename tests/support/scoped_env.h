/* Sets environment variables for one test and puts the old values back when it ends. */
#ifndef KELP_TESTS_SCOPED_ENV_H
#define KELP_TESTS_SCOPED_ENV_H

#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

/* Each set call records a variable's prior value before changing it, and the destructor undoes the
   records, so the object must outlive the code that reads the changed environment. */
class scoped_env
{
  public:
    scoped_env() = default;
    scoped_env(const scoped_env &) = delete;
    scoped_env &operator=(const scoped_env &) = delete;

    ~scoped_env()
    {
        /* Newest first: if A was unset and got "1", then "2", the records are unset and "1";
           undone forwards, A would stay "1". */
        for (auto it = saved.rbegin(); it != saved.rend(); ++it)
        {
            if (it->second)
                setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                unsetenv(it->first.c_str());
        }
    }

    /* value nullptr: unset. */
    scoped_env &set(const char *name, const char *value)
    {
        /* Copied into the record before setenv runs, which may invalidate this pointer. */
        const char *old = getenv(name);
        saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
        return *this;
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

#endif
