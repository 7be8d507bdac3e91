;	blowfish.as: the blowfish.hpi plug-in of the quarnel kit, for HSP 3 scripts.
;
;	Put this file in HSP's common folder (or beside the script), blowfish.hpi
;	beside the runtime or the script, and write #include "blowfish.as" near
;	the top of the script, outside any #module. The same lines serve every
;	runtime: the standard 32-bit one (hsp3.exe, which HSP's editor runs, and
;	hsp3cl.exe), the UTF-8 one (hsp3utf.exe: #include "hsp3utf.as" first),
;	the 64-bit one (hsp3_64.exe: #include "hsp3_64.as" first, as for any
;	64-bit script) and the Linux console runtime. Nothing
;	needs defining first: HSP's compiler for Windows serves both Windows
;	runtimes, which call the plug-in by the same names (the 64-bit plug-in
;	answers to the 32-bit one's), and the Linux compiler defines _hsplinux.
;	The commands can be called from anywhere, a script's own #module too.
;	A script made into an executable (.exe) by HSP's editor loads
;	blowfish.hpi from the folder of the .exe: a plug-in cannot be packed
;	into the executable, so ship it beside the .exe.
;
;	On Linux the plug-in is loaded from where the install put it:
;	PREFIX/lib/quarnel/blowfish.hpi, whose path the install writes into
;	its copy of this file (/usr/lib/quarnel/blowfish.hpi for the Debian
;	package, /usr/local/lib/quarnel/blowfish.hpi after cmake --install
;	--prefix /usr/local). For one elsewhere, such as a copy beside the
;	script, name it before the #include (a bare name is looked for in the
;	system's library folders only, never beside the script):
;		#define BLOWFISH_HPI "./blowfish.hpi"
;		#include "blowfish.as"
;	BLOWFISH_HPI names the plug-in on Windows too. #define BLOWFISH_WIN64
;	(for the 64-bit Windows runtime) or BLOWFISH_LINUX before the #include
;	fixes the plain export names of the 64-bit and Linux builds at compile
;	time. Each of the three may be defined alone or with the others, with
;	or without global.
;
;	The commands (stat 0: done; any other value: nothing was done):
;	  bf_open h, "key"       a context from the string's bytes, its first 56
;	                         at most, as quarnel -p takes a password; the
;	                         handle in h. stat 1: the key is empty;
;	                         2: out of memory. h is 0 after a failure.
;	  bf_encrypt buf, n, h   the first n bytes of the variable buf enciphered
;	  bf_decrypt buf, n, h   or deciphered in place. buf is a string, int or
;	                         double variable, or an element of one. The
;	                         length rounded up to 8 bytes is written, so buf
;	                         needs room for it. stat 1: refused, buf left as
;	                         it was: n is 0 or less, n rounded up to 8 is
;	                         more than buf's room (varsize(buf)), buf is
;	                         another kind of variable (a label, a module or
;	                         COM variable), h names no open context, or for
;	                         decrypt n is not a multiple of 8.
;	  bf_close h             the context wiped and released, h set to 0.
;	                         stat 0. A handle that names no open context
;	                         (0, or one closed before) does nothing.
;	  bf_encfile h, "in", "out"   the file in enciphered into the file out,
;	  bf_decfile h, "in", "out"   or deciphered: quarnel's bytes (the zero
;	                         padding of the last block included), 64 KiB at
;	                         a time, the piece wiped afterwards. stat 1: h
;	                         names no open context; 2: in cannot be read;
;	                         3: out is empty or names in; 4 (decfile): in is
;	                         not a whole number of 8-byte blocks, and its
;	                         whole blocks were written, as quarnel -d does;
;	                         5: out cannot be written (a folder that does
;	                         not exist, no permission, a full disk: what
;	                         was written stays). 1 to 3 write nothing.
;
;	A handle is a number (65536 or more) that names the context, the same
;	kind on every runtime; a closed handle is refused (stat 1), even after
;	later bf_open calls, and a handle saved by an earlier run of the script
;	is refused too (except by a chance of about one in 500,000).
;
;	The key is the string's bytes as the runtime holds them, converted to
;	nothing. quarnel keys the same way with:
;	  hsp3.exe or hsp3cl.exe, a          quarnel.exe -p under the same code
;	  Shift_JIS script                   page (932), or -k with a file of the
;	                                     password's Shift_JIS bytes
;	  hsp3.exe or hsp3cl.exe, a          the same (the compiler turns its text
;	  UTF-8 script                       into the code page)
;	  hsp3utf.exe or hsp3_64.exe         quarnel -k with a file of the
;	  (their scripts are UTF-8)          password in UTF-8, on any code page;
;	                                     quarnel.exe -p takes the code page's
;	                                     bytes instead
;	  Linux                              quarnel -p in a UTF-8 locale, or
;	                                     -k with a UTF-8 file
;	(Converted to the code page, with cnvstoa, a character that the code
;	page lacks would become "?": one key for many passwords.)
;	A key file's first line is taken as raw bytes: a byte-order mark at its
;	start (EF BB BF) is part of the key, so save it without one. ASCII
;	passwords key the same on every runtime. blowfish.hs, the help source,
;	says more.
;
;	The plug-in's own commands, for scripts that want them, in HSP
;	2.5-compatible form (stat is minus the export's result):
;	  blowfish_init key, length   stat: the handle (65536 or more), 0 when
;	                              memory runs out or 65536 contexts are live,
;	                              1 when the length is 0 (at most 72 bytes of
;	                              the variable key are used)
;	  blowfish_encrypt buf, n, h  stat: 0, or 1 refused (as bf_encrypt's 1)
;	  blowfish_decrypt buf, n, h
;	  blowfish_clean h            stat: 0; the handle is then dead
;	They write n rounded up to 8 bytes into buf with no check of its kind
;	or its room.
;	Do not declare the exports again with type names (var,int,int,int):
;	that form leaves stat as the result itself, the handle negated.

;	以下は上の説明の日本語版です。
;
;	このファイルを HSP の common フォルダ (またはスクリプトと同じ場所) に、
;	blowfish.hpi をランタイムかスクリプトと同じ場所に置き、スクリプトの
;	先頭近く (#module の外) に #include "blowfish.as" と書いてください。
;	32bit 版の標準ランタイム (HSP のエディタが使う hsp3.exe と hsp3cl.exe)、
;	UTF-8 版 (hsp3utf.exe: 先に #include "hsp3utf.as")、64bit 版
;	(hsp3_64.exe: いつもどおり先に #include "hsp3_64.as")、Linux 版の
;	コンソールランタイムのどれでも同じ書き方で
;	使え、前もって何かを #define する必要はありません。Windows 版の
;	コンパイラは両方の Windows 版ランタイムに共通で、どちらのランタイムも
;	同じ名前でプラグインを呼びます (64bit 版のプラグインは 32bit 版の
;	名前にも応えます)。Linux 版のコンパイラは _hsplinux を定義します。
;	命令はどこからでも、スクリプト自身の #module の中からでも呼べます。
;	HSP のエディタで実行ファイル (.exe) にしたスクリプトは、blowfish.hpi
;	を .exe と同じフォルダから読み込みます。プラグインは実行ファイルに
;	埋め込めないので、.exe と同じ場所に置いて配布してください。
;
;	Linux ではプラグインを、インストールで置かれた場所 PREFIX/lib/quarnel/
;	blowfish.hpi から読み込みます。インストールがこのファイルのコピーに
;	そのパスを書き込みます (Debian パッケージでは /usr/lib/quarnel/
;	blowfish.hpi、cmake --install --prefix /usr/local では /usr/local/lib/
;	quarnel/blowfish.hpi)。スクリプトと同じ場所に置いたコピーなど、別の
;	場所にある場合は、#include の前にその場所を指定してください (パスの
;	ない名前はシステムのライブラリフォルダだけから探され、スクリプトの
;	場所は探されません):
;		#define BLOWFISH_HPI "./blowfish.hpi"
;		#include "blowfish.as"
;	BLOWFISH_HPI は Windows でもプラグインの名前になります。#include の前に
;	#define BLOWFISH_WIN64 (64bit 版 Windows のランタイム用) または
;	BLOWFISH_LINUX とすると、64bit 版と Linux 版のプラグインの修飾なしの
;	名前をコンパイル時に選びます。3 つのどれも、単独でもほかと一緒でも、
;	global を付けても付けなくても定義できます。
;
;	命令 (stat 0: 成功。それ以外: 何もしていません):
;	  bf_open h, "key"       文字列のバイト列 (先頭の最大 56 バイト。quarnel
;	                         -p のパスワードと同じ) からコンテキストを作り、
;	                         ハンドルを h に代入します。stat 1: 鍵が空、
;	                         2: メモリ不足。失敗したとき h は 0 です。
;	  bf_encrypt buf, n, h   変数 buf の先頭 n バイトをその場で暗号化、
;	  bf_decrypt buf, n, h   または復号します。buf は文字列型、整数型、
;	                         実数型の変数か、その配列の要素です。n を 8 の
;	                         倍数に切り上げた長さが書き込まれるので、buf
;	                         にはその領域が必要です。stat 1: 拒否 (buf は
;	                         そのまま)。n が 0 以下、n を 8 の倍数に切り
;	                         上げると buf の領域 (varsize(buf)) を超える、
;	                         buf がほかの型の変数 (ラベル型、モジュール型、
;	                         COM 型) である、h が開いているコンテキストを
;	                         指していない、または decrypt で n が 8 の
;	                         倍数でない場合です。
;	  bf_close h             コンテキストを消去して解放し、h を 0 にします。
;	                         stat 0。開いているコンテキストを指していない
;	                         ハンドル (0 や閉じたもの) では何もしません。
;	  bf_encfile h, "in", "out"   ファイル in を暗号化、または復号して
;	  bf_decfile h, "in", "out"   ファイル out に書き込みます。quarnel と
;	                         同じバイト列 (最後のブロックを埋める 0 を
;	                         含む) で、64 KiB ずつ処理し、読み込んだ部分は
;	                         あとで消去します。stat 1: h が開いている
;	                         コンテキストを指していない、2: in を読めない、
;	                         3: out が空文字列か in と同じ、4 (decfile):
;	                         in が 8 バイトのブロック単位になっていない
;	                         (quarnel -d と同じく端数の前までを書き込み
;	                         ます)、5: out に書き込めない (存在しない
;	                         フォルダ、権限がない、ディスクがいっぱい。
;	                         書き込んだ分は残ります)。1 から 3 では何も
;	                         書き込みません。
;
;	ハンドルはコンテキストを指す番号 (65536 以上) で、どのランタイムでも
;	同じ種類です。閉じたハンドルは、その後に bf_open しても拒否され
;	(stat 1)、スクリプトの前回の実行で保存したハンドルも拒否されます
;	(約 50 万分の 1 の偶然を除く)。
;
;	鍵はランタイムが保持している文字列のバイト列そのもので、何も変換
;	しません。quarnel で同じ鍵にするには:
;	  hsp3.exe か hsp3cl.exe、     同じコードページ (932) で quarnel.exe -p、
;	  Shift_JIS のスクリプト       または -k でパスワードの Shift_JIS の
;	                               バイト列のファイル
;	  hsp3.exe か hsp3cl.exe、     同上 (コンパイラが文字列をコードページに
;	  UTF-8 のスクリプト           変換します)
;	  hsp3utf.exe か hsp3_64.exe   quarnel -k でパスワードを UTF-8 で書いた
;	  (スクリプトは UTF-8)         ファイル (コードページによりません)。
;	                               quarnel.exe -p ではコードページの
;	                               バイト列になります
;	  Linux                        UTF-8 のロケールで quarnel -p、または
;	                               -k で UTF-8 のファイル
;	(cnvstoa でコードページに変換すると、そのコードページにない文字は
;	"?" になり、多くのパスワードが同じ鍵になってしまいます。)
;	鍵ファイルの 1 行目はそのままのバイト列として使われます。先頭の
;	バイトオーダーマーク (EF BB BF) も鍵の一部になるので、BOM なしで保存
;	してください。ASCII だけのパスワードはどの環境でも同じ鍵になります。
;	詳しくはヘルプソースの blowfish.hs (日本語版は ja/hsphelp) にあります。
;
;	プラグインのエクスポート関数そのものも、HSP 2.5 互換の形式で使えます
;	(stat はエクスポート関数の戻り値の符号を反転した値):
;	  blowfish_init key, length   stat: ハンドル (65536 以上)、0 メモリ
;	                              不足か 65536 個のコンテキストが開いて
;	                              いる、1 length が 0 (変数 key の最大
;	                              72 バイトまでを使います)
;	  blowfish_encrypt buf, n, h  stat: 0、または 1 拒否 (bf_encrypt の 1 と同じ)
;	  blowfish_decrypt buf, n, h
;	  blowfish_clean h            stat: 0。そのハンドルはもう使えません
;	これらは buf の型も領域も確かめずに、n を 8 の倍数に切り上げたバイト数を
;	書き込みます。型名 (var,int,int,int) でエクスポート関数を宣言し直さない
;	でください。その形式では stat が戻り値そのもの (符号反転したハンドル)
;	になります。

#ifndef __blowfish_as__
#define global __blowfish_as__

;	A name the script defined first is kept: each is defined here only when
;	it is not yet.
#ifdef _hsplinux
#ifndef BLOWFISH_LINUX
#define global BLOWFISH_LINUX
#endif
#endif
#ifndef BLOWFISH_HPI
#ifdef BLOWFISH_LINUX
;	Where the install put the plug-in: the Debian package's path here, the
;	install's own prefix in an installed copy.
#define global BLOWFISH_HPI "/usr/lib/quarnel/blowfish.hpi"
#else
#define global BLOWFISH_HPI "blowfish.hpi"
#endif
#endif

;	The C runtime's file calls, through which bf_encfile and bf_decfile
;	write (bsave with an offset writes nothing on HSP's UTF-8 runtimes,
;	hsp3utf and hsp3_64): descriptors are ints on every runtime. Their
;	names begin with _, as names for the header's own use do. Declared
;	before the plug-in, whose #uselib stays the last.
#ifdef _hsplinux
#uselib "libc.so.6"
#cfunc global _blowfish_open "open" str, int, int
#cfunc global _blowfish_write "write" int, var, int
#cfunc global _blowfish_close "close" int
#else
#uselib "msvcrt.dll"
#cfunc global _blowfish_open "_wopen" wstr, int, int
#cfunc global _blowfish_write "_write" int, var, int
#cfunc global _blowfish_close "_close" int
#endif

#uselib BLOWFISH_HPI

#ifdef BLOWFISH_LINUX
#ifndef BLOWFISH_PLAIN_NAMES
#define global BLOWFISH_PLAIN_NAMES
#endif
#endif
#ifdef BLOWFISH_WIN64
#ifndef BLOWFISH_PLAIN_NAMES
#define global BLOWFISH_PLAIN_NAMES
#endif
#endif
#ifdef BLOWFISH_PLAIN_NAMES
;	The plain names, which the 64-bit builds export.
#func global blowfish_init "hsp_blowfish_init" 1
#func global blowfish_clean "hsp_blowfish_clean" 0
#func global blowfish_encrypt "hsp_blowfish_encrypt" 1
#func global blowfish_decrypt "hsp_blowfish_decrypt" 1
#else
;	The stdcall-decorated names of the 32-bit Windows build, which the
;	64-bit Windows build answers to as well.
#func global blowfish_init "_hsp_blowfish_init@16" 1
#func global blowfish_clean "_hsp_blowfish_clean@16" 0
#func global blowfish_encrypt "_hsp_blowfish_encrypt@16" 1
#func global blowfish_decrypt "_hsp_blowfish_decrypt@16" 1
#endif

#module blowfish_commands

;	The module's own variables, which the script never sees: key, bf_open's
;	copy of the key, and piece, the file commands' buffer. Each is wiped
;	before the command that filled it returns.

;	At most 56 bytes of the key, as quarnel -p.
#deffunc bf_open var h, str k, local n
	h = 0
	key = k
	n = strlen(key)
	if n > 56 : n = 56
	if n = 0 : memset key, 0, varsize(key) : return 1
	blowfish_init key, n
	n = stat
	memset key, 0, varsize(key)
	if n = 0 : return 2
	if n = 1 : return 1
	h = n
	return 0

;	buf is the caller's variable itself (a var parameter passes on to a
;	#func as the variable): a string, int or double variable, or an element
;	of one, with room for the length rounded up to 8. Anything else (a
;	label, a module or COM variable, a plug-in's type) is refused before the
;	plug-in is called. The room is compared before anything is rounded, so
;	that no length can wrap round.
#defcfunc local fits var buf, int n
	if (vartype(buf) < 2) | (vartype(buf) > 4) : return 0
	if (n <= 0) | (n > varsize(buf)) : return 0
	if (n + 7) / 8 * 8 > varsize(buf) : return 0
	return 1

#deffunc bf_encrypt var buf, int n, int h
	if fits(buf, n) = 0 : return 1
	blowfish_encrypt buf, n, h
	return stat

#deffunc bf_decrypt var buf, int n, int h
	if fits(buf, n) = 0 : return 1
	blowfish_decrypt buf, n, h
	return stat

#deffunc bf_close var h
	blowfish_clean h
	h = 0
	return 0

;	A file's name as a full path with / between its names, . and .. taken
;	away (on Windows also in lower case, as its names ignore case), so that
;	two names of one file in one folder compare equal.
#defcfunc local full_path str name, local p, local out, local part, local i
	p = name
#ifdef _hspwin
	strrep p, "\\", "/"
	if peek(p, 1) ! ':' {
		if peek(p, 0) = '/' {
			if peek(p, 1) ! '/' : p = strmid(dir_cur, 0, 2) + p
		} else {
			p = dir_cur + "/" + p
		}
	}
	strrep p, "\\", "/"
	p = getpath(p, 16)
#else
	if peek(p, 0) ! '/' : p = dir_cur + "/" + p
#endif
	out = ""
	repeat
		if p = "" : break
		i = instr(p, 0, "/")
		if i < 0 {
			part = p : p = ""
		} else {
			part = strmid(p, 0, i) : p = strmid(p, i + 1, strlen(p))
		}
		if (part = "") | (part = ".") : continue
		if part = ".." {
			i = strlen(out)
			repeat i
				if peek(out, i - 1 - cnt) = '/' : poke out, i - 1 - cnt, 0 : break
			loop
			continue
		}
		out += "/" + part
	loop
	return out

;	bf_encfile and bf_decfile: the file src through the context h into dst, a
;	piece of 64 KiB at a time, as quarnel does it: each piece read with
;	bload at its offset and written after the one before.
#define PIECE_SIZE 65536

#deffunc local checked int h, str src, str dst
	sdim piece, PIECE_SIZE
	blowfish_encrypt piece, 8, h
	if stat : return 1
	exist src
	if strsize < 0 : return 2
	if dst = "" : return 3
	if full_path(src) = full_path(dst) : return 3
	return 0

#deffunc local through int h, str src, str dst, int encrypt, local size, local whole, local at, local n, local out, local failed
	checked h, src, dst
	if stat : return stat
	exist src
	size = strsize
	whole = size
	if encrypt = 0 : whole = size / 8 * 8
	; Created, or emptied: write only, binary, read and write for the user.
#ifdef _hsplinux
	out = _blowfish_open(dst, $241, $1b6)
#else
	out = _blowfish_open(dst, $8301, $180)
#endif
	if out < 0 : return 5
	failed = 0
	at = 0
	repeat
		n = whole - at
		if n <= 0 : break
		if n > PIECE_SIZE : n = PIECE_SIZE
		bload src, piece, n, at
		if encrypt {
			blowfish_encrypt piece, n, h
		} else {
			blowfish_decrypt piece, n, h
		}
		n = (n + 7) / 8 * 8
		if _blowfish_write(out, piece, n) ! n : failed = 1 : break
		at += n
	loop
	memset piece, 0, PIECE_SIZE
	if _blowfish_close(out) ! 0 : failed = 1
	if failed : return 5
	if whole ! size : return 4
	return 0

#deffunc bf_encfile int h, str src, str dst
	through h, src, dst, 1
	return stat

#deffunc bf_decfile int h, str src, str dst
	through h, src, dst, 0
	return stat

#global

#endif
