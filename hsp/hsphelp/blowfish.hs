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
%url
https://example.org/quarnel
%note
Include blowfish.as.
%type
Extended command
%port
Win
Linux
%group
Encryption



%index
bf_open
Make a cipher context from a string key
%prm
key
key : the key, a string (its first 72 bytes are used)
%inst
Makes a Blowfish cipher context from the bytes of the string key and puts its handle in stat, for bf_encrypt, bf_decrypt and bf_close.
^
stat after the call:
^p
  2 or more   the handle: pass it to the other commands as it is
  0           out of memory; no context was made
  1           the key is empty; no context was made
^p
The key is the string's bytes as the script holds them, with no terminator: in the script's code page (Shift-JIS on Japanese Windows, the ANSI code page of the system) on the standard 32-bit runtime, UTF-8 on the 64-bit runtime. The quarnel tool's -p option takes a password in the ANSI code page too, so a file made with quarnel -p "PASSWORD" deciphers with bf_open "PASSWORD" on the 32-bit runtime; for any other bytes give quarnel a key file with -k, whose first line is taken as raw bytes. quarnel uses at most 56 bytes of a password.
^
Any number of contexts may be open at once. Close each with bf_close when it is no longer needed: that wipes the key schedule from memory.
^
The key is the password itself, with no salt and no slow derivation: a short or guessable key is found quickly by trying.
%sample
#include "blowfish.as"
	bf_open "my secret"
	h = stat
	if h < 2 : mes "bf_open failed: " + h : end
	; ... bf_encrypt / bf_decrypt with h ...
	bf_close h
%href
bf_encrypt
bf_decrypt
bf_close
blowfish_init



%index
bf_encrypt
Encipher a variable's bytes in place
%prm
buf, size, h
buf  : the variable whose bytes are enciphered
size : how many bytes, counted from the start of buf (1 or more)
h    : the handle from bf_open
%inst
Enciphers the first size bytes of the variable buf in place with the context h, in 8-byte Blowfish blocks, each on its own (electronic-codebook mode, no header, no length).
^
The length rounded up to a multiple of 8 is written: when size is not a multiple of 8, the last block is completed with zero bytes and all 8 bytes of it are written. buf must have room for that many bytes (sdim it 8 bytes larger than the text, say). Save the rounded length (bsave "f", buf, (size + 7) / 8 * 8): that is the cipher text.
^
stat after the call:
^p
  0   done
  1   refused, buf untouched: size is 0 or less, or h names no open context
^p
buf must be a variable, as blowfish.as declares it (var): a string given in its place would be a copy, enciphered and thrown away.
^
The cipher text is the quarnel tool's: a file saved this way deciphers with quarnel -d and the same key. Know its limits: equal 8-byte blocks of plain text give equal blocks of cipher text, so repeated data shows through, and there is no integrity check, so cipher text that was altered, cut or deciphered with the wrong key gives garbage without an error.
%sample
	sdim text, 64
	text = "hello, HSP"
	size = strlen(text)
	bf_encrypt text, size, h
	if stat : mes "bf_encrypt failed" : end
	bsave "hello.bf", text, (size + 7) / 8 * 8
%href
bf_open
bf_decrypt
blowfish_encrypt



%index
bf_decrypt
Decipher a variable's bytes in place
%prm
buf, size, h
buf  : the variable whose bytes are deciphered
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
  1   refused, buf untouched: size is 0 or less or not a multiple of 8, or h names no open context
^p
A wrong key is no error: deciphering gives garbage with stat 0, since the cipher text carries no check.
%sample
	exist "notes.bf"
	n = strsize
	sdim data, n + 1
	bload "notes.bf", data, n
	bf_decrypt data, n, h
	if stat : mes "not whole blocks" : end
	mes data
%href
bf_open
bf_encrypt
blowfish_decrypt



%index
bf_close
Wipe and release a cipher context
%prm
h
h : the handle from bf_open
%inst
Overwrites the context h with zeros and releases it. The handle is then dead: bf_encrypt and bf_decrypt refuse it (stat 1) on the 64-bit and Linux runtimes, and it must not be passed again on the 32-bit runtime, where a handle is the context's address.
^
stat after the call is 0. A handle that names no open context does nothing.
%sample
	bf_close h
%href
bf_open
blowfish_clean



%index
blowfish_init
Make a cipher context from key bytes (the plug-in's export)
%prm
key, length
key    : the variable holding the key bytes
length : how many bytes of it are the key
%inst
The plug-in's export hsp_blowfish_init as blowfish.as declares it; bf_open calls it with a string's bytes. Only the low 16 bits of length count, as a signed number whose size is used, and at most 72 bytes of key are read, during the call only.
^
stat after the call:
^p
  2 or more   the handle
  0           out of memory
  1           length, or its low 16 bits, is 0
^p
blowfish.as declares the exports in HSP 2.5-compatible form (the export's name in quotes, the types as a number), where stat is minus the export's result: the plug-in returns the handle negated, so stat holds it as it is. Declared the HSP 3 way instead (with var,int,int,int), stat is the result itself, and the handle is minus stat: keep to blowfish.as.
%href
bf_open
blowfish_clean



%index
blowfish_encrypt
Encipher a variable's bytes in place (the plug-in's export)
%prm
buf, size, h
buf  : the variable
size : how many bytes (1 or more)
h    : the handle
%inst
The plug-in's export hsp_blowfish_encrypt, which bf_encrypt calls: the same parameters, the same rules and the same stat (0 done, 1 refused). The length rounded up to 8 bytes is written.
%href
bf_encrypt
blowfish_decrypt



%index
blowfish_decrypt
Decipher a variable's bytes in place (the plug-in's export)
%prm
buf, size, h
buf  : the variable
size : how many bytes, a multiple of 8
h    : the handle
%inst
The plug-in's export hsp_blowfish_decrypt, which bf_decrypt calls: the same parameters, the same rules and the same stat (0 done, 1 refused, also for a size that is not a multiple of 8). The padding comes back as zero bytes.
%href
bf_decrypt
blowfish_encrypt



%index
blowfish_clean
Wipe and release a cipher context (the plug-in's export)
%prm
h
h : the handle
%inst
The plug-in's export hsp_blowfish_clean, which bf_close calls. stat after the call is 0.
%href
bf_close
blowfish_init
