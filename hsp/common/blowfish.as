;	blowfish.as: the blowfish.hpi plug-in of the quarnel kit, for HSP 3 scripts.
;
;	Put this file in HSP's common folder (or beside the script), blowfish.hpi
;	beside the runtime or the script, and write #include "blowfish.as" at the
;	top of the script. On 64-bit Windows or on Linux, name the runtime first:
;
;		#include "hsp3_64.as"          ; 64-bit Windows
;		#define BLOWFISH_WIN64
;		#include "blowfish.as"
;
;		#define BLOWFISH_LINUX         ; Linux console runtime
;		#include "blowfish.as"
;
;	On Linux the plug-in is loaded from /usr/lib/quarnel/blowfish.hpi, where
;	the Debian package puts it; for one elsewhere, change that #uselib line
;	below to its path ("./blowfish.hpi" is the current folder's). A bare name
;	is looked for in the system's library folders only, never beside the script.
;
;	Every command leaves its result in stat, and no script negates anything:
;	  blowfish_init key, length     stat: the handle (2 or more), 0 when
;	                                memory runs out, 1 when the length is 0
;	  blowfish_encrypt buf, n, h    stat: 0, or 1 (n is 0 or less, or h names
;	  blowfish_decrypt buf, n, h      no context; decrypt: n not a multiple of 8)
;	  blowfish_clean h              stat: 0; the handle is then dead
;	The buffer and the key are variables (var): the plug-in writes into the
;	variable itself, so a buffer needs room for n rounded up to 8 bytes.
;	bf_open, bf_encrypt, bf_decrypt and bf_close below do the same with a
;	string key. blowfish.hs, the help source, says more.
;
;	The declarations are HSP 2.5-compatible: the export's name in quotes and
;	the argument types as a number (1: a variable, then three integers; 0:
;	four integers). In that form stat is minus the export's result, so the
;	plug-in's negated handle arrives in stat as the handle itself, and its
;	failure value -1 as 1. Do not declare the exports again with type names
;	(var,int,int,int): that form leaves stat as the result itself, negated.

#ifndef __blowfish_as__
#define __blowfish_as__

#ifdef BLOWFISH_LINUX
#uselib "/usr/lib/quarnel/blowfish.hpi"
#else
#uselib "blowfish.hpi"
#endif

#ifdef BLOWFISH_WIN64
#define BLOWFISH_PLAIN_NAMES
#endif
#ifdef BLOWFISH_LINUX
#define BLOWFISH_PLAIN_NAMES
#endif

#ifdef BLOWFISH_PLAIN_NAMES
; 64-bit Windows and Linux: the plain export names.
#func blowfish_init "hsp_blowfish_init" 1
#func blowfish_clean "hsp_blowfish_clean" 0
#func blowfish_encrypt "hsp_blowfish_encrypt" 1
#func blowfish_decrypt "hsp_blowfish_decrypt" 1
#else
; 32-bit Windows: the stdcall-decorated names.
#func blowfish_init "_hsp_blowfish_init@16" 1
#func blowfish_clean "_hsp_blowfish_clean@16" 0
#func blowfish_encrypt "_hsp_blowfish_encrypt@16" 1
#func blowfish_decrypt "_hsp_blowfish_decrypt@16" 1
#endif

#module blowfish_commands

;	bf_open key: a context from the bytes of the string key (at most 72 are
;	used). stat: the handle, 0 when memory runs out, 1 for an empty key.
#deffunc bf_open str key, local k
	k = key
	blowfish_init k, strlen(k)
	return stat

;	bf_encrypt buf, n, h / bf_decrypt buf, n, h: buf enciphered or
;	deciphered in place. stat: 0, or 1 for a refused call.
#deffunc bf_encrypt var buf, int n, int h
	blowfish_encrypt buf, n, h
	return stat

#deffunc bf_decrypt var buf, int n, int h
	blowfish_decrypt buf, n, h
	return stat

;	bf_close h: the context wiped and released. stat: 0.
#deffunc bf_close int h
	blowfish_clean h
	return stat

#global

#endif
