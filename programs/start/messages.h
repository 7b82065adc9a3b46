/*
 * The numbers of the launcher's messages in its catalogue (start.rc). The resource compilers
 * read this file too, through their C preprocessor, so it holds nothing but #defines.
 */
#ifndef KELP_START_MESSAGES_H
#define KELP_START_MESSAGES_H

#define IDS_USAGE 101         /* the usage text, printed for /? and a refused command line */
#define IDS_LAUNCH_FAILED 103 /* a failed launch; ": " and the system's text follow it */
#define IDS_NO_DOS_NAME 104   /* an absolute Unix name for which no DOS name could be had */

#endif
