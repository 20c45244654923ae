# Values that a plain text substitution into C++ would turn into code or a broken build.
string(ASCII 9 tab)
string(ASCII 10 lf)
string(ASCII 13 cr)
set(v_broker "wss://h:443/\"mqtt\\\"")
set(v_operator "Büro \"Nord\" )tova_build\" R\"x( ${lf}zweite Zeile\\;x;y")
set(v_version "1.0)\"${tab}${cr}${lf}\\x41\\u00e4 @BUILD_CA@")
set(v_sign_pub "*/ // ??= \\0 \\ \\${lf}")
set(v_ca "€ 𝄞 日本 )\"")
