;
;	Help source for HSP's help browser: the commands of blowfish.as, the
;	header of the blowfish.hpi plug-in (the quarnel kit). Put this file in
;	HSP's hsphelp folder. Lines that begin with ; are comments.
;

%dll
blowfish
%ver
1.4.0
%date
2026/12/24
%author
The quarnel developers
%note
Include blowfish.as.
%type
Extended command
%port
Win
Cli



%index
bf_open
Make a cipher context from a string key
%group
Encryption
%type
Extended command
%port
Win
Cli
%prm
h, "key"
h   : the variable that receives the handle
key : the key, a string (its first 56 bytes at most are used)
%inst
Makes a Blowfish cipher context from the bytes of the string key and puts its handle in the variable h, for bf_encrypt, bf_decrypt and bf_close.
^
stat after the call:
^p
  0   done: h holds the handle
  1   the key is empty; h is 0
  2   out of memory; h is 0
^p
At most 56 bytes of the key are used, as the quarnel tool takes a password with -p, so a longer password keys the same way in both.
^
The key is the string's bytes as the runtime holds them, with no terminator and nothing converted. quarnel keys the same way with:
^p
  script and runtime                  quarnel
  Shift_JIS, hsp3.exe or hsp3cl.exe   quarnel.exe -p "PASSWORD" under the same code page (932),
                                      or -k with a file of the password's Shift_JIS bytes
  UTF-8, hsp3.exe or hsp3cl.exe       the same: HSP's compiler turns the text into the code page
  hsp3utf.exe (hsp3utf.as) or         quarnel -k with a file of the password in UTF-8, on any
  hsp3_64.exe (hsp3_64.as): UTF-8     code page (quarnel.exe -p takes the code page's bytes instead)
  Linux                               quarnel -p "PASSWORD" in a UTF-8 locale, or -k with a UTF-8 file
^p
On hsp3utf.exe and hsp3_64.exe the key is not converted to the code page (as cnvstoa would): a character that the code page lacks would become "?", and every password of such characters with the same length would be one key.
^
A key file's first line is taken as raw bytes, without its line end: a byte-order mark at its start (EF BB BF) is part of the key, so save the file without one. An ASCII password keys the same way everywhere.
^
Any number of contexts may be open at once, up to 65536. Close each with bf_close when it is no longer needed: that wipes the key schedule from memory.
^
The handle is a number (65536 or more) that names the context, the same kind on every runtime; a closed handle is refused (stat 1), even after later bf_open calls, and a handle saved by an earlier run of the script is refused too (except by a chance of about one in 500,000).
^
A script made into an executable (.exe) with HSP's script editor loads blowfish.hpi from the folder of the .exe: a plug-in cannot be packed into the executable, so ship blowfish.hpi beside it.
^
On HSP's GUI runtimes (hsp3.exe, which the script editor runs, hsp3utf.exe and hsp3_64.exe) mes writes into the script's window, which stays open at stop, or when the script runs off its end, until it is closed; end closes it at once, so a script shows a failure there with dialog (as blowfish_sample.hsp does). An HSP error, such as #Error 38 when blowfish.hpi is not found, appears in HSP's error dialog. Scripts for hsp3utf.exe and hsp3_64.exe are UTF-8: save a Shift_JIS script, such as the Japanese sample, as UTF-8 first.
^
The key is the password itself, with no salt and no slow derivation: a short or guessable password is found quickly by trying.
%sample
#include "blowfish.as"
	bf_open h, "my secret"
	if stat : mes "bf_open failed: stat " + stat : end 1
	mes "the context is open"
	bf_close h
%href
bf_encrypt
bf_decrypt
bf_close
bf_encfile
blowfish_init



%index
bf_encrypt
Encipher a variable's bytes in place
%group
Encryption
%type
Extended command
%port
Win
Cli
%prm
buf, size, h
buf  : the variable whose bytes are enciphered: a string, int or double variable, or an element of one
size : how many bytes, counted from the start of buf (1 or more)
h    : the handle from bf_open
%inst
Enciphers the first size bytes of the variable buf in place with the context h, in 8-byte Blowfish blocks, each on its own (electronic-codebook mode, no header, no length).
^
The length rounded up to a multiple of 8 is written: when size is not a multiple of 8, the last block is completed with zero bytes and all 8 bytes of it are written. buf must have room for that many bytes: a string variable made by assignment has only the room its text needed, so sdim it larger first. An element of an array (buf.2) has the room from its start: for an int or double array, to the end of the array; for a string array, the element's own. A label, module or COM variable holds HSP's own record of the variable, not data, and is refused. Save the rounded length (bsave "f", buf, (size + 7) / 8 * 8): that is the cipher text.
^
stat after the call:
^p
  0   done
  1   refused, buf untouched: size is 0 or less, size rounded up to 8 is more
      than buf's room (varsize(buf)), buf is not a string, int or double
      variable (vartype 2, 3 or 4), or h names no open context
^p
The cipher text is the quarnel tool's: a file saved this way deciphers with quarnel -d and the same key. Know its limits: equal 8-byte blocks of plain text give equal blocks of cipher text, so repeated data shows through, and there is no integrity check, so cipher text that was altered, cut or deciphered with the wrong key gives garbage without an error.
%sample
#include "blowfish.as"
	bf_open h, "my secret"
	sdim text, 64
	text = "hello, HSP"
	size = strlen(text)
	bf_encrypt text, size, h
	if stat : mes "bf_encrypt failed" : end 1
	bsave "hello.bf", text, (size + 7) / 8 * 8
	mes "quarnel -d -p \"my secret\" -f hello.bf deciphers it"
	bf_close h
%href
bf_open
bf_decrypt
bf_encfile
blowfish_encrypt



%index
bf_decrypt
Decipher a variable's bytes in place
%group
Encryption
%type
Extended command
%port
Win
Cli
%prm
buf, size, h
buf  : the variable whose bytes are deciphered: a string, int or double variable, or an element of one
size : how many bytes, a multiple of 8 (whole blocks)
h    : the handle from bf_open
%inst
Deciphers the first size bytes of the variable buf in place with the context h.
^
Cipher text comes in whole 8-byte blocks, so size must be a multiple of 8: the length of the saved cipher text, not of the original text. Any other size is refused, since a cut block cannot be deciphered.
^
The padding comes back: a text whose length was not a multiple of 8 is followed by the zero bytes that completed its last block, up to 7 of them. A string variable ends at the first of them; binary data needs its own length kept beside it.
^
stat after the call:
^p
  0   done
  1   refused, buf untouched: size is 0 or less, not a multiple of 8, or more
      than buf's room (varsize(buf)), buf is not a string, int or double
      variable, or h names no open context
^p
A wrong key is no error: deciphering gives garbage with stat 0, since the cipher text carries no check.
%sample
#include "blowfish.as"
	; notes.bf: made with quarnel -p "my secret" -f notes.txt -o notes.bf
	bf_open h, "my secret"
	exist "notes.bf"
	n = strsize
	if n <= 0 : mes "no notes.bf" : end 1
	sdim data, n + 1
	bload "notes.bf", data, n
	bf_decrypt data, n, h
	if stat : mes "notes.bf is not whole blocks" : end 1
	mes data
	bf_close h
%href
bf_open
bf_encrypt
bf_decfile
blowfish_decrypt



%index
bf_close
Wipe and release a cipher context
%group
Encryption
%type
Extended command
%port
Win
Cli
%prm
h
h : the variable holding the handle from bf_open
%inst
Overwrites the context h with zeros, releases it and sets the variable h to 0. bf_encrypt and bf_decrypt refuse the closed handle (stat 1), and so do they a copy of it kept in another variable, even after later bf_open calls: a handle is never given out again until 32767 more contexts have been made.
^
stat after the call is 0. A handle that names no open context (0, or one closed before) does nothing, so closing twice is harmless.
%sample
#include "blowfish.as"
	bf_open h, "my secret"
	bf_close h
	mes "h is now " + h
	bf_close h
%href
bf_open
blowfish_clean



%index
bf_encfile
Encipher a file into another, as quarnel does
%group
Encryption
%type
Extended command
%port
Win
Cli
%prm
h, "in", "out"
h   : the handle from bf_open
in  : the name of the file to encipher
out : the name of the file to write (created, or replaced whole)
%inst
Enciphers the file in with the context h and writes the cipher text to the file out: the bytes quarnel -p writes for the same key, the length rounded up to a multiple of 8 with zero bytes, so that quarnel -d deciphers it. An empty file gives an empty one.
^
The file goes through in pieces of 64 KiB, each read with bload at its offset and written after the one before, so a file of any size below 2 GiB takes 64 KiB of memory, on the 32-bit runtime too. The piece is wiped before the command returns: no plain text stays in the script's memory.
^
stat after the call:
^p
  0   done
  1   h names no open context: nothing read or written
  2   in cannot be read: there is no such file, or it is a folder
  3   out is empty, or names in (also as ./in, with .. or, on Windows, in
      other case or with \): nothing written
  5   out cannot be written: it is in a folder that does not exist, it may
      not be written, or the disk is full (what was written stays)
^p
out is created, or emptied and written, once the checks of 1 to 3 have passed. Names that reach one file through a link are not told apart: never give in as out.
%sample
#include "blowfish.as"
	bf_open h, "my secret"
	notesel text : text = "hello, HSP" : notesave "hello.txt" : noteunsel
	bf_encfile h, "hello.txt", "hello.bf"
	if stat : mes "bf_encfile failed: stat " + stat : end 1
	mes "quarnel -d -p \"my secret\" -f hello.bf deciphers it"
	bf_close h
%href
bf_decfile
bf_encrypt
bf_open



%index
bf_decfile
Decipher a file into another, as quarnel -d does
%group
Encryption
%type
Extended command
%port
Win
Cli
%prm
h, "in", "out"
h   : the handle from bf_open
in  : the name of the cipher text, made by quarnel or bf_encfile
out : the name of the file to write (created, or replaced whole)
%inst
Deciphers the file in with the context h and writes the plain text to the file out, with the zero bytes that completed its last block (up to 7), as quarnel -d writes it. An empty file gives an empty one.
^
The file goes through in pieces of 64 KiB, as for bf_encfile, and the piece is wiped before the command returns.
^
stat after the call:
^p
  0   done
  1   h names no open context: nothing read or written
  2   in cannot be read: there is no such file, or it is a folder
  3   out is empty, or names in: nothing written
  4   in is not a whole number of 8-byte blocks (cut, or not cipher text):
      its whole blocks are deciphered and written to out, as quarnel -d
      writes them before it fails
  5   out cannot be written (as for bf_encfile)
^p
A wrong key is no error: deciphering gives garbage with stat 0, since the cipher text carries no check.
%sample
#include "blowfish.as"
	; notes.bf: made with quarnel -p "my secret" -f notes.txt -o notes.bf
	bf_open h, "my secret"
	bf_decfile h, "notes.bf", "notes.txt"
	if stat : mes "bf_decfile failed: stat " + stat : end 1
	notesel text : noteload "notes.txt" : mes text : noteunsel
	bf_close h
%href
bf_encfile
bf_decrypt
bf_open



%index
blowfish_init
Make a cipher context from key bytes (the plug-in's export)
%group
Encryption
%type
Extended command
%port
Win
Cli
%prm
key, length
key    : the variable holding the key bytes
length : how many bytes of it are the key
%inst
The plug-in's export hsp_blowfish_init as blowfish.as declares it; bf_open calls it with a string's bytes. Only the low 16 bits of length count, as a signed number whose size is used, and at most 72 bytes of key are read, during the call only (quarnel -p uses 56: bf_open keys as quarnel does).
^
stat after the call:
^p
  65536 or more  the handle (up to 2^31 - 1, on every build)
  0              out of memory, or 65536 contexts live
  1              length, or its low 16 bits, is 0
^p
blowfish.as declares the exports in HSP 2.5-compatible form (the export's name in quotes, the types as a number), where stat is minus the export's result: the plug-in returns the handle negated, so stat holds it as it is. Declared the HSP 3 way instead (with var,int,int,int), stat is the result itself, and the handle is minus stat: keep to blowfish.as.
%href
bf_open
blowfish_clean



%index
blowfish_encrypt
Encipher a variable's bytes in place (the plug-in's export)
%group
Encryption
%type
Extended command
%port
Win
Cli
%prm
buf, size, h
buf  : the variable
size : how many bytes (1 or more)
h    : the handle
%inst
The plug-in's export hsp_blowfish_encrypt, which bf_encrypt calls: the same parameters and stat (0 done, 1 refused), but buf is not checked: size rounded up to 8 bytes is written whatever kind of variable buf is and whatever room it has.
%href
bf_encrypt
blowfish_decrypt



%index
blowfish_decrypt
Decipher a variable's bytes in place (the plug-in's export)
%group
Encryption
%type
Extended command
%port
Win
Cli
%prm
buf, size, h
buf  : the variable
size : how many bytes, a multiple of 8
h    : the handle
%inst
The plug-in's export hsp_blowfish_decrypt, which bf_decrypt calls: the same parameters and stat (0 done, 1 refused, also for a size that is not a multiple of 8), but buf is not checked, neither its kind nor its room. The padding comes back as zero bytes.
%href
bf_decrypt
blowfish_encrypt



%index
blowfish_clean
Wipe and release a cipher context (the plug-in's export)
%group
Encryption
%type
Extended command
%port
Win
Cli
%prm
h
h : the handle
%inst
The plug-in's export hsp_blowfish_clean, which bf_close calls. stat after the call is 0; a handle that names no open context does nothing. It leaves the variable h as it is.
%href
bf_close
blowfish_init
