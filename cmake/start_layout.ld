/*
 * The layout of start's image: an addition to the linker's default script (INSERT), which
 * places the rest as usual.
 *
 * Every run of start executes the same code first: the process entry and the static
 * constructors, the launcher, the diagnostics' first record, the runtime core and the string
 * comparison of the options; the usage text and the messages add the console, the code
 * pages and the string loader, and a launch the environment; all of them call the same few
 * pieces of the C++ runtime (strings, static guards, new and delete, dynamic casts). The
 * kernel reads a file-backed page on its first touch, together with at most fifteen
 * neighbours that are already cached, so code spread over the whole text costs a fault for
 * each 64 KiB stretch it touches. Here that code lies in one run right after the PLT, which
 * every run touches too. Behind it comes what every launch adds (the file services up to the
 * final name, creating a process, waiting, the job, the rest of new and delete, the balancing
 * of ordered maps), then what a search along PATH adds (finding files, the listings), so that
 * a launch touches the next stretch only, and a search the one after it. Cold parts of these
 * files (.text.unlikely) stay behind with the rest.
 *
 * The same holds for read-only data: the small constants of all the code (.rodata) come
 * first, then the compiled catalogues (cmake/resources.S.in puts them in a section of their
 * own): the program's, whose first table (US English) the usage text of the C locale reads,
 * then the layer's system texts, which only a failure reads.
 *
 * Archive members are named as the build makes them (libkelpwin.a holds one object per source
 * file); a pattern that matches nothing leaves that code where the default script puts it.
 */
SECTIONS
{
    .text.road :
    {
        *(.text.startup .text.startup.*)
        *crt1.o(.text)
        *crtbegin*.o(.text)
        *libkelp_entry.a:*(.text .text._Z*)
        *libstart_module.a:*(.text .text._Z*)
        *libkelpcrt0.a:*(.text .text._Z*)
        *libkelpcore.a:*(.text .text._Z*)
        *libkelpwin.a:strings.cpp.o(.text .text._Z*)
        *libstdc++.a:string-inst.o(.text .text._Z* .text.__*)
        *libstdc++.a:guard.o(.text .text._Z* .text.__*)
        *libstdc++.a:new_op.o(.text .text._Z* .text.__*)
        *libstdc++.a:del_op.o(.text .text._Z* .text.__*)
        *libstdc++.a:dyncast.o(.text .text._Z* .text.__*)
        *libstdc++.a:class_type_info.o(.text .text._Z* .text.__*)
        *libstdc++.a:si_class_type_info.o(.text .text._Z* .text.__*)
        *libkelpwin.a:console.cpp.o(.text .text._Z*)
        *libkelpwin.a:codepage.cpp.o(.text .text._Z*)
        *libkelpwin.a:resource.cpp.o(.text .text._Z*)
        *libkelpwin.a:environment.cpp.o(.text .text._Z*)
        *libkelpwin.a:message.cpp.o(.text .text._Z*)

        *libkelpwin.a:ctrl.cpp.o(.text .text._Z*)
        *libkelpwin.a:path.cpp.o(.text .text._Z*)
        *libkelpwin.a:file.cpp.o(.text .text._Z*)
        *libkelpwin.a:binary.cpp.o(.text .text._Z*)
        *libkelpwin.a:cmdline.cpp.o(.text .text._Z*)
        *libkelpwin.a:attributes.cpp.o(.text .text._Z*)
        *libkelpwin.a:process.cpp.o(.text .text._Z*)
        *libkelpwin.a:handle.cpp.o(.text .text._Z*)
        *libkelpwin.a:job.cpp.o(.text .text._Z*)
        *libstdc++.a:del_ops.o(.text .text._Z* .text.__*)
        *libstdc++.a:new_opnt.o(.text .text._Z* .text.__*)
        *libstdc++.a:new_opv.o(.text .text._Z* .text.__*)
        *libstdc++.a:new_opvnt.o(.text .text._Z* .text.__*)
        *libstdc++.a:tree.o(.text .text._Z* .text.__*)

        *libkelpwin.a:find.cpp.o(.text .text._Z*)
        *libkelpwin.a:wildcard.cpp.o(.text .text._Z*)
        *libkelpwin.a:directory.cpp.o(.text .text._Z*)
        *libkelpwin.a:listing.cpp.o(.text .text._Z*)
        *libkelpwin.a:listing_store.cpp.o(.text .text._Z*)
        *libkelpwin.a:cache_folder.cpp.o(.text .text._Z*)
    }
}
INSERT BEFORE .text;

SECTIONS
{
    .kelp_resources : { *(.kelp_resources) }
}
INSERT AFTER .rodata;
