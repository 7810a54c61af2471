// The service configuration store inside the simulated appliance: enumeration
// with quarantine, the schema, the merged view and writes of information lists.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "appliance.h"
#include "inside_value.h"
#include "leak_check.h"
#include "platform/core/error.h"
#include "platform/servicecfg/servicecfg.h"
#include "platform/strlist/strlist.h"

namespace {

using appliance::Appliance;

// Definition files. A service's merged view starts from its definition here and applies the
// override, then the runtime file. The "runtime turns it off" case shows that the runtime file
// wins over the override.
constexpr const char kDefDir[] = "/usr/velm/etc/velmservice.d/";
constexpr const char kOverrideDir[] = "/usr/velm/etc/velmservice.override/";
constexpr const char kRuntimeDir[] = "/run/velmservice/service/";

// A definition that passes the schema, with extra top-level members.
std::string Definition(const std::string &extra = "") {
    // The smallest content the schema accepts: auto_start as a string and a non-empty
    // init_job_map.upstart array. Each extra must begin with a comma.
    return R"({"auto_start":"yes","init_job_map":{"upstart":["job"]})" + extra + "}";
}

// The EXPECT records why creation failed; callers still ASSERT on the pointer.
std::unique_ptr<Appliance> Make() {
    auto app = Appliance::Create(appliance::Config{});
    EXPECT_TRUE(app) << Appliance::CreateError();
    return app;
}

// The list's items joined with ",".
std::string Joined(const VLIBC_STR_LIST *list) {
    std::string out;
    // An empty list gives "".
    for (int i = 0; i < list->count; ++i) out += (i ? "," : "") + std::string(VLIBCListGet(list, i));
    return out;
}

// What a call inside gave back: its result, the error code it left and a text
// (a list joined with ",", an object as compact JSON).
struct Reply {
    int result = 0;
    unsigned error = 0;
    // snprintf truncates any text longer than 1023 bytes.
    char text[1024] = {};

    // Not explicit, so a lambda returning int converts into a Reply in LeakChecked.
    Reply(int r = 0, const std::string &t = "", unsigned e = 0) : result(r), error(e) {
        snprintf(text, sizeof text, "%s", t.c_str());
    }
};

// Runs fn (returning a Reply or an int) inside; its result is kept only when the
// leak check passes (else 99). nullopt when the child did not complete.
template <typename F>
std::optional<Reply> LeakChecked(Appliance &app, F fn) {
    return Inside(app, [&] {
        // The leak check runs after fn, so anything fn allocated and did not free turns the result
        // into 99. The text is already filled in at that point.
        Reply reply(fn());
        if (!NoLeaks()) reply.result = 99;
        return reply;
    });
}

// The compact JSON of obj, or `none` when there is no object.
std::string Compact(json_object *obj, const char *none) {
    // The plain flag prints without spaces, which is why expected strings below have none.
    return obj ? json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN) : none;
}

// Only a.cfg is listed, by name without ".cfg". b.cfg (no auto_start) and d.cfg (array root) are
// moved into error/. c.txt, the directory dir.cfg and the 234-character name stay where they are
// and are not listed.
TEST(ServiceCfg, EnumerationListsValidServicesAndQuarantinesInvalidFiles) {
    auto app = Make();
    ASSERT_TRUE(app);
    const std::string longName(230, 'l');
    ASSERT_TRUE(app->WriteFile(std::string(kDefDir) + "a.cfg", Definition()));
    ASSERT_TRUE(app->WriteFile(std::string(kDefDir) + "b.cfg", R"({"init_job_map":{"upstart":["job"]}})"));
    ASSERT_TRUE(app->WriteFile(std::string(kDefDir) + "c.txt", "not a service"));
    ASSERT_TRUE(app->WriteFile(std::string(kDefDir) + "d.cfg", "[1,2]"));
    ASSERT_TRUE(app->WriteFile(std::string(kDefDir) + longName + ".cfg", Definition()));
    ASSERT_TRUE(app->MakeDirs(std::string(kDefDir) + "dir.cfg"));

    auto r = LeakChecked(*app, [] {
        UniqueStrList names(VLIBCListAlloc(16));
        // The call gets the address of the list pointer. Ownership is released first and taken
        // back afterwards, so the unique holder owns whatever pointer the call left there.
        VLIBC_STR_LIST *list = names.release();
        int result = VELMServiceEnum(&list);
        names.reset(list);
        return Reply(result, Joined(names.get()));
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result, 0);
    EXPECT_STREQ(r->text, "a");
    EXPECT_EQ(app->ListDir(kDefDir).value_or(std::vector<std::string>{}),
              (std::vector<std::string>{"a.cfg", "c.txt", "dir.cfg", "error", longName + ".cfg"}));
    EXPECT_EQ(app->ListDir(std::string(kDefDir) + "error").value_or(std::vector<std::string>{}),
              (std::vector<std::string>{"b.cfg", "d.cfg"}));
    // The quarantine directory is created with mode 0755.
    EXPECT_EQ(app->Stat(std::string(kDefDir) + "error")->st_mode & 07777, 0755u);
    EXPECT_TRUE(app->SyslogContains("required key [auto_start] not exist"));

    // The paths form: an existing "error" directory is reported and the move still happens.
    ASSERT_TRUE(app->WriteFile(std::string(kDefDir) + "e.cfg", "{"));
    // This form returns full paths. The error directory already exists, so mkdir fails with EEXIST
    // (17); that is logged and e.cfg is moved anyway.
    r = LeakChecked(*app, [] {
        VLIBC_STR_LIST *list = VLIBCListAlloc(16);
        int result = VELMServiceCfgEnum(&list);
        Reply reply(result, Joined(list));
        VLIBCListFree(list);
        return reply;
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result, 0);
    EXPECT_STREQ(r->text, "/usr/velm/etc/velmservice.d/a.cfg");
    EXPECT_TRUE(app->Exists(std::string(kDefDir) + "error/e.cfg"));
    EXPECT_TRUE(app->SyslogContains("Failed to mkdir [/usr/velm/etc/velmservice.d/error] errno=17"));
}

TEST(ServiceCfg, SchemaCheckOfDefinitionFiles) {
    auto app = Make();
    ASSERT_TRUE(app);
    // 201 nested arrays: one "[" plus 200 more, closed by 201 "]". The expected result is a parse
    // failure, the same as text that is not JSON.
    std::string deep = "[";
    for (int i = 0; i < 200; ++i) deep += "[";
    deep += std::string(201, ']');
    struct Case {
        const char *name;
        std::string content;
        int result;
        const char *logged;
    } cases[] = {
        {"minimal", Definition(), 0, nullptr},
        {"unknown members and full resources", Definition(R"(,"is_package":"yes","required_resource":{"volume":["v"],"share":["s"]},"sysv":1)"), 0, nullptr},
        {"resource is a string", Definition(R"(,"required_resource":"v")"), -1, "[required_resource] is not a json type object"},
        {"empty upstart", R"({"auto_start":"yes","init_job_map":{"upstart":[]}})", -1, "[upstart] json array is empty"},
        {"empty resource array", Definition(R"(,"required_resource":{"share":[]})"), -1, "[share] json array is empty"},
        {"flag as boolean", R"({"auto_start":true,"init_job_map":{"upstart":["job"]}})", -1, "[auto_start] json type is not correct"},
        {"no auto_start", R"({"init_job_map":{"upstart":["job"]}})", -1, "required key [auto_start] not exist"},
        {"no init_job_map", R"({"auto_start":"yes"})", -1, "required key [init_job_map] not exist"},
        {"init_job_map is an array", R"({"auto_start":"yes","init_job_map":["job"]})", -1, "[init_job_map] json type is not correct"},
        {"no upstart", R"({"auto_start":"yes","init_job_map":{"sysv":["s"]}})", -1, "required key [upstart] not exist"},
        {"root is an array", "[1]", -1, "[top] is not a json type object"},
        {"not json", "auto_start=yes", -1, "is not a json format file."},
        {"deep nesting", Definition(",\"deep\":" + deep), -1, "is not a json format file."},
    };
    for (const Case &c : cases) {
        const std::string path = "/tmp/schema.cfg";
        ASSERT_TRUE(app->WriteFile(path, c.content));
        // Only lines logged after this point belong to the current case.
        size_t before = app->Syslog().size();
        auto r = LeakChecked(*app, [&] {
            int result = VELMServiceCfgValidate(path.c_str());
            // The error code is read only on failure. Schema failures must leave 0x4000, and a
            // missing file leaves 0x0700.
            return Reply(result, "", result == 0 ? 0u : VLIBCErrorCode());
        });
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->result, c.result) << c.name;
        EXPECT_EQ(r->error, c.result == 0 ? 0u : 0x4000u) << c.name;
        auto lines = app->Syslog();
        std::string logged;
        for (size_t i = before; i < lines.size(); ++i) logged += lines[i].message + "\n";
        if (c.logged) {
            EXPECT_NE(logged.find(c.logged), std::string::npos) << c.name << "\n" << logged;
            EXPECT_NE(logged.find("service_cfg_validate.c:"), std::string::npos) << c.name;
            // Every failure after a successful parse names the file once more.
            bool parsed = std::string(c.logged) != "is not a json format file.";
            EXPECT_EQ(logged.find("[/tmp/schema.cfg] CheckFromat failed") != std::string::npos, parsed) << c.name;
        } else {
            // A valid file logs nothing at all.
            EXPECT_EQ(logged, "") << c.name;
        }
    }
    auto r = LeakChecked(*app, [] {
        int missing = VELMServiceCfgValidate("/tmp/none.cfg");
        return Reply(missing, "", VLIBCErrorCode());
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result, -1);
    EXPECT_EQ(r->error, 0x0700u);
}

// Only the exact string "yes" in the merged view counts. A broken runtime file is skipped, so the
// override's yes stands. A definition that fails the schema gives no view and so no package.
TEST(ServiceCfg, IsPackageReadsTheMergedViewExactly) {
    auto app = Make();
    ASSERT_TRUE(app);
    struct Case {
        const char *name;
        std::string definition;
        const char *override_;  // nullptr: no file
        const char *runtime;    // nullptr: no file
        int package;
    } cases[] = {
        {"yes", Definition(R"(,"is_package":"yes")"), nullptr, nullptr, 1},
        {"capital", Definition(R"(,"is_package":"Yes")"), nullptr, nullptr, 0},
        {"trailing blank", Definition(R"(,"is_package":"yes ")"), nullptr, nullptr, 0},
        {"absent", Definition(), nullptr, nullptr, 0},
        {"boolean", Definition(R"(,"is_package":true)"), nullptr, nullptr, 0},
        {"runtime turns it on", Definition(R"(,"is_package":"no")"), nullptr, R"({"is_package":"yes"})", 1},
        {"runtime turns it off", Definition(R"(,"is_package":"yes")"), R"({"is_package":"yes"})", R"({"is_package":"no"})", 0},
        {"override turns it on", Definition(), R"({"is_package":"yes"})", "{broken", 1},
        {"invalid definition", R"({"is_package":"yes"})", nullptr, nullptr, 0},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(app->WriteFile(std::string(kDefDir) + "svc.cfg", c.definition));
        // Leftovers from the previous case are removed.
        app->Remove(std::string(kOverrideDir) + "svc.cfg");
        app->Remove(std::string(kRuntimeDir) + "svc.cfg");
        if (c.override_) {
            ASSERT_TRUE(app->WriteFile(std::string(kOverrideDir) + "svc.cfg", c.override_));
        }
        if (c.runtime) {
            ASSERT_TRUE(app->WriteFile(std::string(kRuntimeDir) + "svc.cfg", c.runtime));
        }
        auto r = LeakChecked(*app, [] { return VELMServiceIsPackage("svc") ? 1 : 0; });
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->result, c.package) << c.name;
    }
    // Absent names and names that would leave the directory are never packages.
    ASSERT_TRUE(app->WriteFile("/usr/velm/etc/x.cfg", Definition(R"(,"is_package":"yes")")));
    ASSERT_TRUE(app->WriteFile("/usr/velm/etc/velmservice.d/sub/y.cfg", Definition(R"(,"is_package":"yes")")));
    for (const char *name : {"../x", "sub/y", ".."}) {
        auto r = LeakChecked(*app, [&] {
            bool package = VELMServiceIsPackage(name);
            return Reply(package ? 1 : 0, "", VLIBCErrorCode());
        });
        ASSERT_TRUE(r) << name;
        EXPECT_EQ(r->result, 0) << name;
        EXPECT_EQ(r->error, 0x0D00u) << name;
    }
    // A null name returns false and logs the failed argument check.
    auto r = LeakChecked(*app, [] { return VELMServiceIsPackage(nullptr) ? 1 : 0; });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result, 0);
    EXPECT_TRUE(app->SyslogContains("Invaild Argument (((void *)0) != szService)=[0]"));
}

TEST(ServiceCfg, InformationListsAreReadFromTheMergedView) {
    auto app = Make();
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->WriteFile(std::string(kDefDir) + "svc.cfg",
                               Definition(R"(,"custom":["d"],"required_resource":{"volume":["v1"],"custom":["rc"]})")));
    // The override's custom array replaces the definition's ["d"] entirely. Non-strings are
    // skipped and the repeated "x" is dropped, so CUSTOM reads "x,y".
    ASSERT_TRUE(app->WriteFile(std::string(kOverrideDir) + "svc.cfg", R"({"custom":["x","y","x",3,null,["z"]]})"));
    struct Case {
        int info;
        const char *preset;  // item already in the list, or nullptr
        int result;
        const char *items;
    } cases[] = {
        {SERVICE_CFG_INFO_CUSTOM, nullptr, 0, "x,y"},
        {SERVICE_CFG_INFO_CUSTOM, "y", 0, "y,x"},
        {SERVICE_CFG_INFO_VOLUME, nullptr, 0, "v1"},
        {SERVICE_CFG_INFO_SHARE, nullptr, 0, ""},
        {SERVICE_CFG_INFO_UPSTART, nullptr, 0, "job"},
        {SERVICE_CFG_INFO_SYSV, nullptr, 0, ""},
        {SERVICE_CFG_INFO_VOLUME | SERVICE_CFG_INFO_SHARE, nullptr, -1, ""},
        {0, nullptr, -1, ""},
    };
    for (const Case &c : cases) {
        auto r = LeakChecked(*app, [&] {
            VLIBC_STR_LIST *list = VLIBCListAlloc(16);
            // The list is passed by address because appending may replace it.
            if (c.preset) VLIBCListAppend(&list, c.preset);
            int result = VELMServiceCfgConfigInfoGet("svc", c.info, &list);
            Reply reply(result, Joined(list));
            VLIBCListFree(list);
            return reply;
        });
        ASSERT_TRUE(r);
        EXPECT_EQ(r->result, c.result) << std::hex << c.info;
        EXPECT_STREQ(r->text, c.items) << std::hex << c.info;
    }
    // One value read four ways: present, missing, not a string, no room.
    struct StringValues {
        int results[4];
        char value[8];
    };
    // In order: found gives 1, missing gives 0, a member that is an array gives -1, and size 0
    // gives -1. value still reads "yes" after the three failing calls.
    auto got = Inside(*app, [] {
        StringValues v{};
        v.results[0] = VELMServiceCfgStringValueGet("svc", "auto_start", v.value, sizeof v.value);
        v.results[1] = VELMServiceCfgStringValueGet("svc", "missing", v.value, sizeof v.value);
        v.results[2] = VELMServiceCfgStringValueGet("svc", "custom", v.value, sizeof v.value);
        v.results[3] = VELMServiceCfgStringValueGet("svc", "auto_start", v.value, 0);
        return v;
    });
    ASSERT_TRUE(got);
    EXPECT_EQ(std::vector<int>(got->results, got->results + 4), (std::vector<int>{1, 0, -1, -1}));
    EXPECT_STREQ(got->value, "yes");
}

// Writing CUSTOM touches only the runtime file, and there only the custom member.
TEST(ServiceCfg, WritingTheCustomListReplacesOnlyThatMember) {
    auto app = Make();
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->WriteFile(std::string(kDefDir) + "svc.cfg", Definition(R"(,"custom":["d"])")));
    // With /run/velmservice gone, the write must create both directory levels, each with mode
    // 0755.
    ASSERT_TRUE(app->Remove("/run/velmservice"));
    const std::string runtime = std::string(kRuntimeDir) + "svc.cfg";

    auto write = [&](std::vector<const char *> items, bool absentList = false) {
        return LeakChecked(*app, [&] {
            VLIBC_STR_LIST *list = VLIBCListAlloc(16);
            for (const char *item : items) VLIBCListAppend(&list, item);
            int result = VELMServiceCfgConfigInfoSet("svc", SERVICE_CFG_INFO_CUSTOM, absentList ? nullptr : list);
            VLIBCListFree(list);
            return result;
        });
    };
    // Reads the runtime file back as compact JSON (empty when it is missing).
    auto runtimeJson = [&]() -> std::string {
        auto r = LeakChecked(*app, [&] {
            UniqueJson obj(json_object_from_file(runtime.c_str()));
            return Reply(0, Compact(obj.get(), ""));
        });
        return r ? r->text : "<not completed>";
    };

    auto r = write({"x", "z"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result, 0);
    EXPECT_EQ(runtimeJson(), R"({"custom":["x","z"]})");
    EXPECT_EQ(app->Stat("/run/velmservice/service")->st_mode & 07777, 0755u);
    EXPECT_EQ(app->Stat("/run/velmservice")->st_mode & 07777, 0755u);
    EXPECT_EQ(app->Stat(runtime)->st_mode & 07777, 0644u);
    // Only svc.cfg is left in the directory after the write.
    EXPECT_EQ(app->ListDir(kRuntimeDir).value_or(std::vector<std::string>{}), std::vector<std::string>{"svc.cfg"});

    // A 0600 file with other members. After the write it is 0644, the other members are kept in
    // order, and custom moves to the end.
    ASSERT_TRUE(app->WriteFile(runtime, R"({"keep":{"a":1},"custom":["old"],"is_package":"yes"})", 0600));
    r = write({"x", "z"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result, 0);
    EXPECT_EQ(runtimeJson(), R"({"keep":{"a":1},"is_package":"yes","custom":["x","z"]})");
    EXPECT_EQ(app->Stat(runtime)->st_mode & 07777, 0644u);
    // An empty list removes the member.
    r = write({});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result, 0);
    EXPECT_EQ(runtimeJson(), R"({"keep":{"a":1},"is_package":"yes"})");
    r = write({"q"});
    // A null list also leaves custom absent, here after "q" had been written.
    r = write({}, true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result, 0);
    EXPECT_EQ(runtimeJson(), R"({"keep":{"a":1},"is_package":"yes"})");

    // The definition is never written; a list in a container lands in the override.
    EXPECT_EQ(app->ReadFile(std::string(kDefDir) + "svc.cfg").value_or(""), Definition(R"(,"custom":["d"])"));
    // An override whose required_resource is a string. Setting VOLUME replaces that member with an
    // object holding only the volume list, and keeps "other".
    ASSERT_TRUE(app->WriteFile(std::string(kOverrideDir) + "svc.cfg", R"({"required_resource":"broken","other":1})"));
    r = LeakChecked(*app, [] {
        VLIBC_STR_LIST *list = VLIBCListAlloc(16);
        VLIBCListAppend(&list, "vol");
        int result = VELMServiceCfgConfigInfoSet("svc", SERVICE_CFG_INFO_VOLUME, list);
        VLIBCListFree(list);
        UniqueJson obj(json_object_from_file("/usr/velm/etc/velmservice.override/svc.cfg"));
        return Reply(result, Compact(obj.get(), ""));
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result, 0);
    EXPECT_STREQ(r->text, R"({"other":1,"required_resource":{"volume":["vol"]}})");

    // Rejected: combined information types and names that leave the directory.
    struct Bad {
        const char *service;
        int info;
    } bad[] = {{"svc", 0x3}, {"svc", 0}, {"../../../etc/evil", SERVICE_CFG_INFO_CUSTOM}, {"a/b", SERVICE_CFG_INFO_CUSTOM}, {nullptr, SERVICE_CFG_INFO_CUSTOM}};
    for (const Bad &b : bad) {
        r = LeakChecked(*app, [&] {
            VLIBC_STR_LIST *list = VLIBCListAlloc(16);
            VLIBCListAppend(&list, "x");
            int result = VELMServiceCfgConfigInfoSet(b.service, b.info, list);
            VLIBCListFree(list);
            return result;
        });
        ASSERT_TRUE(r);
        EXPECT_EQ(r->result, -1) << (b.service ? b.service : "(null)") << " " << b.info;
    }
    // The refused calls must leave no file behind and the runtime file unchanged.
    EXPECT_FALSE(app->Exists("/etc/evil.cfg"));
    EXPECT_FALSE(app->Exists("/run/velmservice/service/a"));
    EXPECT_EQ(runtimeJson(), R"({"keep":{"a":1},"is_package":"yes"})");
}

// An override that parses to something other than an object is deleted and ignored. Broken or
// empty JSON is ignored but kept. Either way the merged view equals the definition.
TEST(ServiceCfg, OverrideThatIsNotAnObjectIsDeletedBrokenJsonStays) {
    auto app = Make();
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->WriteFile(std::string(kDefDir) + "svc.cfg", Definition(R"(,"is_package":"yes")")));
    struct Case {
        const char *content;
        bool kept;
    } cases[] = {{R"(["is_package","no"])", false}, {R"("text")", false}, {R"({"is_package":)", true}, {"", true}};
    for (const Case &c : cases) {
        const std::string path = std::string(kOverrideDir) + "svc.cfg";
        ASSERT_TRUE(app->WriteFile(path, c.content));
        auto r = LeakChecked(*app, [] {
            UniqueJson merged(VELMServiceCfgRootObjectGet("svc"));
            return Reply(merged ? 0 : -1, Compact(merged.get(), "NULL"));
        });
        ASSERT_TRUE(r) << c.content;
        EXPECT_EQ(r->result, 0) << c.content;
        // Definition() has no spaces, so its compact print is the same text.
        EXPECT_EQ(std::string(r->text), Definition(R"(,"is_package":"yes")")) << c.content;
        EXPECT_EQ(app->Exists(path), c.kept) << c.content;
    }
    EXPECT_TRUE(app->SyslogContains("Incorrect object format on service [svc] type [1] config, remove file "
                                    "[/usr/velm/etc/velmservice.override/svc.cfg]"));
    // A missing or invalid definition gives no view.
    for (const char *definition : {"", "[]", R"({"auto_start":"yes"})"}) {
        // An empty string stands for a missing definition file.
        if (*definition) {
            ASSERT_TRUE(app->WriteFile(std::string(kDefDir) + "svc.cfg", definition));
        } else {
            app->Remove(std::string(kDefDir) + "svc.cfg");
        }
        auto r = LeakChecked(*app, [] { return VELMServiceCfgRootObjectGet("svc") ? 1 : 0; });
        ASSERT_TRUE(r) << definition;
        EXPECT_EQ(r->result, 0) << definition;
    }
    EXPECT_TRUE(app->SyslogContains("service config for service [svc] is not exist"));
    bool definitionNotObject = false;
    // The "[]" definition is reported by a line that ends with the service name. The override
    // message also contains this text but continues after it, so only an ending match counts.
    for (const auto &line : app->Syslog()) {
        const std::string tail = "Incorrect object format on service [svc]";
        if (line.message.size() >= tail.size() && line.message.compare(line.message.size() - tail.size(), tail.size(), tail) == 0)
            definitionNotObject = true;
    }
    EXPECT_TRUE(definitionNotObject);
    // The auto_start-only definition fails the schema and is reported by its path.
    EXPECT_TRUE(app->SyslogContains("Failed to validate service file [/usr/velm/etc/velmservice.d/svc.cfg]"));
}

}  // namespace
