;
;	blowfish.as (quarnel キットの blowfish.hpi プラグイン用ヘッダ) の
;	命令のヘルプソースです。HSP の hsphelp フォルダに置いてください。
;
;	英語版 (hsp/hsphelp/blowfish.hs) と同じ内容の日本語版で、ファイル名も
;	同じ blowfish.hs です。ヘルプは hsphelp フォルダにある .hs ファイルを
;	すべて読み込むので、両方を置くと同じ命令が二重に並びます。どちらか
;	一方だけを置いてください (上書きすれば入れ替わります)。
;

%dll
blowfish
%ver
1.4.0
%date
2026/12/24
%author
quarnel の開発者
%note
blowfish.asをインクルードすること。
%type
拡張命令
%port
Win
Cli



%index
bf_open
文字列の鍵から暗号コンテキストを作る
%group
暗号化
%type
拡張命令
%port
Win
Cli
%prm
h, "key"
h   : ハンドルを受け取る変数
key : 鍵とする文字列 (先頭から最大 56 バイトまで使われます)
%inst
文字列 key のバイト列を鍵として Blowfish の暗号コンテキストを作り、そのハンドルを変数 h に代入します。ハンドルは bf_encrypt、bf_decrypt、bf_close に渡します。
^
実行後のシステム変数 stat:
^p
  0   成功。h にハンドルが入ります
  1   鍵が空文字列です。h は 0 になります
  2   メモリが足りません。h は 0 になります
^p
鍵として使われるのは先頭の最大 56 バイトです。quarnel ツールが -p のパスワードを扱うのと同じなので、それより長いパスワードでも両者で同じ鍵になります。
^
鍵は、ランタイムが保持している文字列のバイト列そのものです (終端の 0 は含まず、何も変換しません)。quarnel で同じ鍵にするには、次のように指定します:
^p
  スクリプトとランタイム              quarnel の指定
  Shift_JIS、hsp3.exe か hsp3cl.exe   同じコードページ (932) で quarnel.exe -p "パスワード"、
                                      または -k でパスワードの Shift_JIS のバイト列のファイル
  UTF-8、hsp3.exe か hsp3cl.exe       同上 (HSP のコンパイラが文字列をコードページに変換します)
  hsp3utf.exe (hsp3utf.as) か         -k でパスワードを UTF-8 で書いたファイル (コードページに
  hsp3_64.exe (hsp3_64.as): UTF-8     よりません。quarnel.exe -p ではコードページのバイト列になります)
  Linux                               UTF-8 のロケールで quarnel -p "パスワード"、
                                      または -k で UTF-8 のファイル
^p
hsp3utf.exe と hsp3_64.exe では、鍵を (cnvstoa のように) コードページに変換しません。変換すると、そのコードページにない文字は "?" になり、そうした文字だけの同じ長さのパスワードがすべて同じ鍵になってしまうからです。
^
鍵ファイルは 1 行目が改行を除いてそのままのバイト列として使われます。先頭のバイトオーダーマーク (EF BB BF) も鍵の一部になるので、BOM なしで保存してください。ASCII だけのパスワードなら、どの環境でも同じ鍵になります。
^
コンテキストは 65536 個まで同時に開いておけます。使い終わったら bf_close で閉じてください。鍵から作った内部データがメモリから消去されます。
^
ハンドルはコンテキストを指す番号 (65536 以上) で、どのランタイムでも同じ種類です。閉じたハンドルは、その後に bf_open しても拒否され (stat 1)、スクリプトの前回の実行で保存したハンドルも拒否されます (約 50 万分の 1 の偶然を除く)。
^
HSP のスクリプトエディタで実行ファイル (.exe) にしたスクリプトは、blowfish.hpi を .exe と同じフォルダから読み込みます。プラグインは実行ファイルに埋め込めないので、blowfish.hpi を .exe と同じ場所に置いて配布してください。
^
HSP の GUI 版ランタイム (スクリプトエディタが使う hsp3.exe、hsp3utf.exe、hsp3_64.exe) では、mes はスクリプトのウィンドウに表示され、ウィンドウは stop で (またはスクリプトが最後の行を過ぎると) 閉じるまで開いたままです。end ではすぐに閉じるので、失敗は dialog で知らせてください (blowfish_sample.hsp のように)。HSP のエラー (blowfish.hpi が見つからないときの #Error 38 など) は HSP のエラーダイアログに表示されます。hsp3utf.exe と hsp3_64.exe のスクリプトは UTF-8 です。日本語版のサンプルなど Shift_JIS のスクリプトは、先に UTF-8 で保存し直してください。
^
パスワードがそのまま鍵になります。ソルトも、時間をかけて鍵を導く処理もないので、短いパスワードや推測しやすいパスワードは総当たりですぐに見つかります。
%sample
#include "blowfish.as"
	bf_open h, "my secret"
	if stat : mes "bf_open に失敗しました: stat " + stat : end 1
	mes "コンテキストを作りました"
	bf_close h
%href
bf_encrypt
bf_decrypt
bf_close
bf_encfile
blowfish_init



%index
bf_encrypt
変数の内容をその場で暗号化する
%group
暗号化
%type
拡張命令
%port
Win
Cli
%prm
buf, size, h
buf  : 暗号化する内容が入った変数 (文字列型、整数型、実数型の変数、またはその配列の要素)
size : 暗号化するバイト数 (buf の先頭から。1 以上)
h    : bf_open で得たハンドル
%inst
変数 buf の先頭 size バイトを、コンテキスト h でその場で暗号化します。8 バイトのブロックごとに独立して暗号化します (ECB モード。ヘッダや長さの情報は付きません)。
^
書き込まれるのは size を 8 の倍数に切り上げた長さです。size が 8 の倍数でなければ最後のブロックの残りを 0 で埋め、そのブロックの 8 バイトすべてを書き込みます。そのため buf にはその長さの領域が必要です。代入で作った文字列変数は文字列に必要な分の領域しか持たないので、あらかじめ sdim で大きめに確保してください。配列の要素 (buf.2) の領域はその要素から始まります。整数型と実数型の配列では配列の終わりまで、文字列型の配列ではその要素自身の領域です。ラベル型、モジュール型、COM 型の変数はデータではなく HSP 自身の変数の情報を持っているので、拒否されます。保存するのは切り上げた長さ分です (bsave "f", buf, (size + 7) / 8 * 8)。これが暗号文になります。
^
実行後のシステム変数 stat:
^p
  0   成功
  1   拒否 (buf は変更されません): size が 0 以下、size を 8 の倍数に
      切り上げると buf の領域 (varsize(buf)) を超える、buf が文字列型、
      整数型、実数型の変数 (vartype 2、3、4) でない、または h が
      開いているコンテキストを指していない
^p
暗号文は quarnel ツールのものと同じです。こうして保存したファイルは、同じ鍵で quarnel -d を使えば復号できます。ただし次の限界があります。平文の中で同じ 8 バイトのブロックは同じ暗号文のブロックになるので、繰り返しのあるデータはその形が見えてしまいます。また改ざんの検出はありません。書き換えられたり途中で切れたりした暗号文や、違う鍵で復号した結果は、エラーにならずに意味のないデータになります。
%sample
#include "blowfish.as"
	bf_open h, "my secret"
	sdim text, 64
	text = "hello, HSP"
	size = strlen(text)
	bf_encrypt text, size, h
	if stat : mes "bf_encrypt に失敗しました" : end 1
	bsave "hello.bf", text, (size + 7) / 8 * 8
	mes "quarnel -d -p \"my secret\" -f hello.bf で復号できます"
	bf_close h
%href
bf_open
bf_decrypt
bf_encfile
blowfish_encrypt



%index
bf_decrypt
変数の内容をその場で復号する
%group
暗号化
%type
拡張命令
%port
Win
Cli
%prm
buf, size, h
buf  : 復号する内容が入った変数 (文字列型、整数型、実数型の変数、またはその配列の要素)
size : 復号するバイト数 (8 の倍数。ブロック単位)
h    : bf_open で得たハンドル
%inst
変数 buf の先頭 size バイトを、コンテキスト h でその場で復号します。
^
暗号文は 8 バイトのブロック単位なので、size は 8 の倍数にしてください。元の文字列の長さではなく、保存した暗号文の長さです。途中で切れたブロックは復号できないため、それ以外の size は拒否されます。
^
暗号化のときに埋めた 0 もそのまま戻ってきます。長さが 8 の倍数でなかった文字列の後ろには、最後のブロックを埋めた 0 が最大 7 バイト続きます。文字列変数ならそこで文字列が終わりますが、バイナリデータでは元の長さを別に記録しておいてください。
^
実行後のシステム変数 stat:
^p
  0   成功
  1   拒否 (buf は変更されません): size が 0 以下、8 の倍数でない、
      buf の領域 (varsize(buf)) を超える、buf が文字列型、整数型、
      実数型の変数でない、または h が開いているコンテキストを指して
      いない
^p
鍵が違ってもエラーにはなりません。暗号文には検査用の情報がないので、stat は 0 のまま意味のないデータになります。
%sample
#include "blowfish.as"
	; notes.bf は quarnel -p "my secret" -f notes.txt -o notes.bf で作ったもの
	bf_open h, "my secret"
	exist "notes.bf"
	n = strsize
	if n <= 0 : mes "notes.bf がありません" : end 1
	sdim data, n + 1
	bload "notes.bf", data, n
	bf_decrypt data, n, h
	if stat : mes "notes.bf がブロック単位になっていません" : end 1
	mes data
	bf_close h
%href
bf_open
bf_encrypt
bf_decfile
blowfish_decrypt



%index
bf_close
暗号コンテキストを消去して解放する
%group
暗号化
%type
拡張命令
%port
Win
Cli
%prm
h
h : bf_open で得たハンドルが入った変数
%inst
コンテキスト h を 0 で上書きして解放し、変数 h を 0 にします。閉じたハンドルを bf_encrypt や bf_decrypt に渡すと拒否されます (stat 1)。別の変数にコピーしておいたハンドルも、その後に bf_open しても同じく拒否されます。ハンドルは、その後 32767 個のコンテキストが作られるまで再び使われることはありません。
^
実行後の stat は 0 です。開いているコンテキストを指していないハンドル (0 や、すでに閉じたもの) では何もしないので、二度閉じても問題ありません。
%sample
#include "blowfish.as"
	bf_open h, "my secret"
	bf_close h
	mes "h は " + h + " になりました"
	bf_close h
%href
bf_open
blowfish_clean



%index
bf_encfile
ファイルを暗号化して別のファイルに書く (quarnel と同じ)
%group
暗号化
%type
拡張命令
%port
Win
Cli
%prm
h, "in", "out"
h   : bf_open で得たハンドル
in  : 暗号化するファイルの名前
out : 書き込むファイルの名前 (なければ作り、あれば全体を置き換えます)
%inst
ファイル in をコンテキスト h で暗号化し、暗号文をファイル out に書き込みます。同じ鍵で quarnel -p が書くのと同じバイト列で (長さは 0 で埋めて 8 の倍数に切り上げます)、quarnel -d で復号できます。空のファイルからは空のファイルができます。
^
ファイルは 64 KiB ずつ、bload でその位置を指定して読み込み、順に書き込むので、2 GiB 未満ならどんな大きさのファイルでも、32bit 版のランタイムでも、64 KiB のメモリで済みます。読み込んだ部分は命令から戻る前に消去するので、スクリプトのメモリに平文は残りません。
^
実行後のシステム変数 stat:
^p
  0   成功
  1   h が開いているコンテキストを指していない (何も読み書きしません)
  2   in を読めない: そのファイルがない、またはフォルダ
  3   out が空文字列、または in と同じファイル (./in、.. を含む名前、
      Windows では大文字小文字や \ の違いも同じとみなします)。何も
      書き込みません
  5   out に書き込めない: 存在しないフォルダの中にある、書き込む権限が
      ない、またはディスクがいっぱい (書き込んだ分は残ります)
^p
out は 1 から 3 を確かめたあとで作られる (または空にして書き込まれる) ので、それらで失敗したときはそのままです。リンクで同じファイルを指す別の名前は見分けられないので、in を out に指定しないでください。
%sample
#include "blowfish.as"
	bf_open h, "my secret"
	notesel text : text = "hello, HSP" : notesave "hello.txt" : noteunsel
	bf_encfile h, "hello.txt", "hello.bf"
	if stat : mes "bf_encfile に失敗しました: stat " + stat : end 1
	mes "quarnel -d -p \"my secret\" -f hello.bf で復号できます"
	bf_close h
%href
bf_decfile
bf_encrypt
bf_open



%index
bf_decfile
ファイルを復号して別のファイルに書く (quarnel -d と同じ)
%group
暗号化
%type
拡張命令
%port
Win
Cli
%prm
h, "in", "out"
h   : bf_open で得たハンドル
in  : 暗号文のファイルの名前 (quarnel か bf_encfile で作ったもの)
out : 書き込むファイルの名前 (なければ作り、あれば全体を置き換えます)
%inst
ファイル in をコンテキスト h で復号し、平文をファイル out に書き込みます。quarnel -d と同じく、最後のブロックを埋めた 0 (最大 7 バイト) も書き込みます。空のファイルからは空のファイルができます。
^
bf_encfile と同じくファイルは 64 KiB ずつ読み書きし、読み込んだ部分は命令から戻る前に消去します。
^
実行後のシステム変数 stat:
^p
  0   成功
  1   h が開いているコンテキストを指していない (何も読み書きしません)
  2   in を読めない: そのファイルがない、またはフォルダ
  3   out が空文字列、または in と同じファイル。何も書き込みません
  4   in が 8 バイトのブロック単位になっていない (途中で切れている、
      または暗号文ではない)。quarnel -d が失敗する前に書くのと同じく、
      端数の前までのブロックを復号して out に書き込みます
  5   out に書き込めない (bf_encfile と同じ)
^p
鍵が違ってもエラーにはなりません。暗号文には検査の情報がないので、stat 0 で意味のないデータになります。
%sample
#include "blowfish.as"
	; notes.bf: quarnel -p "my secret" -f notes.txt -o notes.bf で作ったもの
	bf_open h, "my secret"
	bf_decfile h, "notes.bf", "notes.txt"
	if stat : mes "bf_decfile に失敗しました: stat " + stat : end 1
	notesel text : noteload "notes.txt" : mes text : noteunsel
	bf_close h
%href
bf_encfile
bf_decrypt
bf_open



%index
blowfish_init
鍵のバイト列から暗号コンテキストを作る (プラグインのエクスポート関数)
%group
暗号化
%type
拡張命令
%port
Win
Cli
%prm
key, length
key    : 鍵のバイト列が入った変数
length : 鍵とするバイト数
%inst
プラグインのエクスポート関数 hsp_blowfish_init を、blowfish.as が宣言したものです。bf_open は文字列のバイト列でこれを呼び出します。length は下位 16 ビットだけが符号付きの数として扱われ、その大きさが使われます。key は最大 72 バイトまで、呼び出しの間だけ読まれます (quarnel -p は 56 バイトまでなので、quarnel と同じ鍵にするには bf_open を使ってください)。
^
実行後のシステム変数 stat:
^p
  65536 以上   ハンドル (最大 2^31 - 1。どのビルドでも同じ)
  0            メモリが足りない、または 65536 個のコンテキストが開いている
  1            length (またはその下位 16 ビット) が 0
^p
blowfish.as はエクスポート関数を HSP 2.5 互換の形式 (エクスポート名を " で囲み、引数の型を数値で指定) で宣言しています。この形式では stat はエクスポート関数の戻り値の符号を反転したものになります。プラグインはハンドルを符号反転して返すので、stat にはハンドルがそのまま入ります。HSP 3 の形式 (var,int,int,int) で宣言すると stat は戻り値そのものになり、ハンドルは stat の符号を反転した値になります。blowfish.as の宣言をそのまま使ってください。
%href
bf_open
blowfish_clean



%index
blowfish_encrypt
変数の内容をその場で暗号化する (プラグインのエクスポート関数)
%group
暗号化
%type
拡張命令
%port
Win
Cli
%prm
buf, size, h
buf  : 変数
size : バイト数 (1 以上)
h    : ハンドル
%inst
プラグインのエクスポート関数 hsp_blowfish_encrypt で、bf_encrypt が内部で呼び出します。引数と stat は bf_encrypt と同じ (0 成功、1 拒否) ですが、buf は確かめません。buf がどの型の変数でも、領域がどれだけでも、size を 8 の倍数に切り上げたバイト数を書き込みます。
%href
bf_encrypt
blowfish_decrypt



%index
blowfish_decrypt
変数の内容をその場で復号する (プラグインのエクスポート関数)
%group
暗号化
%type
拡張命令
%port
Win
Cli
%prm
buf, size, h
buf  : 変数
size : バイト数 (8 の倍数)
h    : ハンドル
%inst
プラグインのエクスポート関数 hsp_blowfish_decrypt で、bf_decrypt が内部で呼び出します。引数と stat は bf_decrypt と同じ (0 成功、1 拒否。size が 8 の倍数でない場合も拒否) ですが、buf の型も領域も確かめません。暗号化のときに埋めた 0 もそのまま戻ってきます。
%href
bf_decrypt
blowfish_encrypt



%index
blowfish_clean
暗号コンテキストを消去して解放する (プラグインのエクスポート関数)
%group
暗号化
%type
拡張命令
%port
Win
Cli
%prm
h
h : ハンドル
%inst
プラグインのエクスポート関数 hsp_blowfish_clean で、bf_close が内部で呼び出します。実行後の stat は 0 です。開いているコンテキストを指していないハンドルでは何もしません。変数 h の値はそのままです。
%href
bf_close
blowfish_init
