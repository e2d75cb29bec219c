// The site's own texts in each language the server speaks, so that a page never shows two: the
// pages and scripts are written in English, and when the server says it speaks another language
// (GET api/language) every text of the page is shown from this table in that language. The server's
// own texts (the answers' messages) come in its language already.
//
// Loaded without defer in each page's head, before the other scripts. The first page of a visit
// stays hidden until the server has said its language and the texts are in place (at most kWait ms,
// then it shows as written); the language is remembered for the next pages, which show at once and
// load again should the server have changed it. Page scripts begin with OrvaneLang.ready and write
// their texts through OrvaneLang.t.
"use strict";

window.OrvaneLang = (function () {
  // One row per text: the English text as the pages and scripts write it (with {name} where a value
  // goes), then its form in each other language. A new language is one more member in every row
  // and its locale in kLocales.
  const kTexts = [
    // Every page.
    { en: "Skip to content", id: "Langsung ke isi" },
    { en: "Main", id: "Utama" },
    { en: "Home", id: "Beranda" },
    { en: "Contact", id: "Kontak" },
    { en: "Messages", id: "Pesan" },
    { en: "Tools", id: "Alat" },
    { en: "Speed test", id: "Uji kecepatan" },
    { en: "Statistics", id: "Statistik" },
    { en: "Orvane · a small personal site served by its own C++ back-end.",
      id: "Orvane · situs pribadi kecil yang dilayani back-end C++ miliknya sendiri." },
    { en: "The server could not be reached.", id: "Server tidak dapat dihubungi." },
    { en: "The server answered {status}.", id: "Server menjawab {status}." },
    { en: "The server answered {status}: {detail}.", id: "Server menjawab {status}: {detail}." },
    { en: "The server answered {status} with an unexpected body.",
      id: "Server menjawab {status} dengan isi yang tidak terduga." },
    { en: "Error {status}", id: "Galat {status}" },
    { en: "Refresh", id: "Muat ulang" },
    // The owner's token, on the pages that may be the owner's alone.
    { en: "For the site's owner", id: "Untuk pemilik situs" },
    { en: "{lead} Enter the owner token to see them; this tab keeps it until it is closed or you forget it.",
      id: "{lead} Masukkan token pemilik untuk melihatnya; tab ini menyimpannya sampai ditutup atau Anda melupakannya." },
    { en: "Owner token", id: "Token pemilik" },
    { en: "Show the {what}", id: "Tampilkan {what}" },
    { en: "Forget token", id: "Lupakan token" },
    { en: "An owner token holds only letters, digits and ASCII signs, without blanks.",
      id: "Token pemilik hanya berisi huruf, angka, dan tanda ASCII, tanpa spasi." },
    { en: "{message} Too many wrong tokens were tried from here: wait about 1 minute.",
      id: "{message} Terlalu banyak token salah dicoba dari sini: tunggu sekitar 1 menit." },
    { en: "{message} Too many wrong tokens were tried from here: wait about {minutes} minutes.",
      id: "{message} Terlalu banyak token salah dicoba dari sini: tunggu sekitar {minutes} menit." },
    { en: "{message} The token was not accepted.", id: "{message} Token tidak diterima." },
    // Home.
    { en: "Orvane: a small personal site with a contact form, network tools and a speed test.",
      id: "Orvane: situs pribadi kecil dengan formulir kontak, alat jaringan, dan uji kecepatan." },
    { en: "Welcome to Orvane", id: "Selamat datang di Orvane" },
    { en: "A small personal site with a few useful things behind it: a contact form, a public message board, " +
        "network tools that run on this server, and a download speed test.",
      id: "Situs pribadi kecil dengan beberapa hal berguna di baliknya: formulir kontak, papan pesan publik, " +
        "alat jaringan yang berjalan di server ini, dan uji kecepatan unduh." },
    { en: "Checking the server…", id: "Memeriksa server…" },
    { en: "Send a message; it gets a number and is kept on the server.",
      id: "Kirim pesan; pesan itu mendapat nomor dan disimpan di server." },
    { en: "Everything visitors have written, newest first.", id: "Semua yang ditulis pengunjung, yang terbaru lebih dulu." },
    { en: "Network tools", id: "Alat jaringan" },
    { en: "Ping or trace a host from this server, and see who you are to it.",
      id: "Ping atau telusuri rute ke sebuah host dari server ini, dan lihat siapa Anda baginya." },
    { en: "Download 10 MiB from the server and see your throughput.",
      id: "Unduh 10 MiB dari server dan lihat kecepatan Anda." },
    { en: "Views and visitors of the last 30 days, top pages, browsers.",
      id: "Tampilan dan pengunjung 30 hari terakhir, halaman teratas, peramban." },
    { en: "The server reported a problem.", id: "Server melaporkan masalah." },
    { en: "{count} message stored", id: "{count} pesan tersimpan" },
    { en: "{count} messages stored", id: "{count} pesan tersimpan" },
    { en: "Server online", id: "Server aktif" },
    { en: "version {version}", id: "versi {version}" },
    { en: "server time {time}", id: "waktu server {time}" },
    { en: "Server unavailable: {reason}", id: "Server tidak tersedia: {reason}" },
    // Contact.
    { en: "Contact · Orvane", id: "Kontak · Orvane" },
    { en: "Send Orvane a message.", id: "Kirim pesan ke Orvane." },
    { en: "Write a message. Name, e-mail and message are needed; the subject is up to you.",
      id: "Tulis pesan. Nama, e-mail, dan pesan wajib diisi; subjek terserah Anda." },
    { en: "Name", id: "Nama" },
    { en: "E-mail", id: "E-mail" },
    { en: "Subject", id: "Subjek" },
    { en: "(optional)", id: "(opsional)" },
    { en: "Message", id: "Pesan" },
    { en: "Website (leave empty)", id: "Situs web (biarkan kosong)" },
    { en: "Send message", id: "Kirim pesan" },
    { en: "Server answer", id: "Jawaban server" },
    { en: "Your message is stored on the server with a number and shows up on the",
      id: "Pesan Anda disimpan di server dengan sebuah nomor dan tampil di" },
    { en: "messages page", id: "halaman pesan" },
    { en: ", which the site's owner can keep for their own eyes.",
      id: ", yang dapat disimpan pemilik situs hanya untuk dirinya sendiri." },
    { en: "Please wait a while before sending again.", id: "Harap tunggu sebentar sebelum mengirim lagi." },
    { en: "Please wait {seconds} seconds before sending again.", id: "Harap tunggu {seconds} detik sebelum mengirim lagi." },
    { en: "Please wait about {minutes} minutes before sending again.",
      id: "Harap tunggu sekitar {minutes} menit sebelum mengirim lagi." },
    { en: "Sending…", id: "Mengirim…" },
    { en: "(message #{id}).", id: "(pesan #{id})." },
    { en: "See it with the other messages", id: "Lihat bersama pesan lainnya" },
    // Messages.
    { en: "Messages · Orvane", id: "Pesan · Orvane" },
    { en: "Messages sent to Orvane, newest first.", id: "Pesan yang dikirim ke Orvane, yang terbaru lebih dulu." },
    { en: "What visitors have sent through the", id: "Apa yang dikirim pengunjung melalui" },
    { en: "contact form", id: "formulir kontak" },
    { en: ", newest first.", id: ", yang terbaru lebih dulu." },
    { en: "Loading messages…", id: "Memuat pesan…" },
    { en: "Messages, newest first", id: "Pesan, yang terbaru lebih dulu" },
    { en: "(no subject)", id: "(tanpa subjek)" },
    { en: "From {name} <{email}>", id: "Dari {name} <{email}>" },
    { en: "messages", id: "pesan" },
    { en: "Messages are private letters to the site's owner.", id: "Pesan adalah surat pribadi untuk pemilik situs." },
    { en: "The server could not list the messages.", id: "Server tidak dapat menampilkan daftar pesan." },
    { en: "No messages yet. Be the first to write one.", id: "Belum ada pesan. Jadilah yang pertama menulis." },
    { en: "{count} message", id: "{count} pesan" },
    { en: "{count} messages", id: "{count} pesan" },
    { en: "Inbox", id: "Kotak masuk" },
    { en: "Archive", id: "Arsip" },
    { en: "Spam", id: "Spam" },
    { en: "Folders", id: "Folder" },
    { en: "Search", id: "Cari" },
    { en: "Name, address, subject or text", id: "Nama, alamat, subjek, atau isi" },
    { en: "Export CSV", id: "Ekspor CSV" },
    { en: "Export JSON", id: "Ekspor JSON" },
    { en: "Older messages", id: "Pesan lebih lama" },
    { en: "Actions for message #{id}", id: "Tindakan untuk pesan #{id}" },
    { en: "Open", id: "Buka" },
    { en: "Close", id: "Tutup" },
    { en: "Reply", id: "Balas" },
    { en: "Mark read", id: "Tandai dibaca" },
    { en: "Mark unread", id: "Tandai belum dibaca" },
    { en: "Move to inbox", id: "Pindahkan ke kotak masuk" },
    { en: "Not spam", id: "Bukan spam" },
    { en: "Delete", id: "Hapus" },
    { en: "Undo", id: "Urungkan" },
    { en: "unread", id: "belum dibaca" },
    { en: "caught: {reason}", id: "tertangkap: {reason}" },
    { en: "Message #{id} moved to {folder}.", id: "Pesan #{id} dipindahkan ke {folder}." },
    { en: "Message #{id} deleted.", id: "Pesan #{id} dihapus." },
    { en: "{folder}: {count} messages, {unread} unread", id: "{folder}: {count} pesan, {unread} belum dibaca" },
    { en: "No messages here.", id: "Tidak ada pesan di sini." },
    { en: "Keep this browser signed in for 30 days", id: "Tetap masuk di peramban ini selama 30 hari" },
    { en: "Sign out", id: "Keluar" },
    // Tools.
    { en: "Network tools · Orvane", id: "Alat jaringan · Orvane" },
    { en: "Ping, traceroute and an identity report from the Orvane server.",
      id: "Ping, traceroute, dan laporan identitas dari server Orvane." },
    { en: "These run on the server itself: ping and traceroute towards a host you name, and what the server knows " +
        "about itself and about you.",
      id: "Alat ini berjalan di server itu sendiri: ping dan traceroute ke host yang Anda sebut, serta apa yang " +
        "diketahui server tentang dirinya dan tentang Anda." },
    { en: "Ping and traceroute", id: "Ping dan traceroute" },
    { en: "Host name or IPv4 address", id: "Nama host atau alamat IPv4" },
    { en: "Letters, digits, dots and hyphens. Ping sends four packets; traceroute follows up to 15 hops. Either may " +
        "take a few seconds.",
      id: "Huruf, angka, titik, dan tanda hubung. Ping mengirim empat paket; traceroute mengikuti hingga 15 lompatan. " +
        "Keduanya bisa memakan waktu beberapa detik." },
    { en: "Ping", id: "Ping" },
    { en: "Traceroute", id: "Traceroute" },
    { en: "Running…", id: "Menjalankan…" },
    { en: "Command output", id: "Keluaran perintah" },
    { en: "Who am I?", id: "Siapa saya?" },
    { en: "Server", id: "Server" },
    { en: "Host name", id: "Nama host" },
    { en: "Server address", id: "Alamat server" },
    { en: "Operating system", id: "Sistem operasi" },
    { en: "Uptime", id: "Waktu aktif" },
    { en: "Server time", id: "Waktu server" },
    { en: "Your address", id: "Alamat Anda" },
    { en: "Running {tool} to {host}… (up to {seconds} seconds)",
      id: "Menjalankan {tool} ke {host}… (paling lama {seconds} detik)" },
    { en: "{tool} could not run for {host}: the command gave no output.",
      id: "{tool} tidak dapat berjalan untuk {host}: perintah tidak memberi keluaran." },
    { en: "The server sent no report.", id: "Server tidak mengirim laporan." },
    // Speed test.
    { en: "Speed test · Orvane", id: "Uji kecepatan · Orvane" },
    { en: "Measure your download speed from the Orvane server.", id: "Ukur kecepatan unduh Anda dari server Orvane." },
    { en: "Downloads 10 MiB of random bytes from the server and measures how fast they arrive.",
      id: "Mengunduh 10 MiB bita acak dari server dan mengukur seberapa cepat bita itu tiba." },
    { en: "Download test", id: "Uji unduh" },
    { en: "Mbit/s", id: "Mbit/s" },
    { en: "Start test", id: "Mulai uji" },
    { en: "Ready when you are.", id: "Siap kapan pun Anda siap." },
    { en: "Last runs", id: "Uji terakhir" },
    { en: "No runs yet. Finished tests appear here, the newest on the right.",
      id: "Belum ada uji. Uji yang selesai muncul di sini, yang terbaru di kanan." },
    { en: "Clear history", id: "Hapus riwayat" },
    { en: "{rate} Mbit/s at {time}", id: "{rate} Mbit/s pukul {time}" },
    { en: "Last run, oldest first: {runs}.", id: "Uji terakhir: {runs}." },
    { en: "Last {count} runs, oldest first: {runs}.", id: "{count} uji terakhir, yang terlama lebih dulu: {runs}." },
    { en: "Testing…", id: "Menguji…" },
    { en: "Connecting…", id: "Menghubungkan…" },
    { en: "Speed test started.", id: "Uji kecepatan dimulai." },
    { en: "{received} of {total} MiB · {rate} Mbit/s", id: "{received} dari {total} MiB · {rate} Mbit/s" },
    { en: "The download ended early, after {received} MiB.", id: "Unduhan berhenti terlalu awal, setelah {received} MiB." },
    { en: "Done: {received} MiB in {seconds} s, {rate} Mbit/s.", id: "Selesai: {received} MiB dalam {seconds} s, {rate} Mbit/s." },
    { en: "Speed test finished: {rate} megabits per second.", id: "Uji kecepatan selesai: {rate} megabit per detik." },
    { en: "The test did not finish.", id: "Uji tidak selesai." },
    { en: "Run again", id: "Uji lagi" },
    // Statistics.
    { en: "Statistics · Orvane", id: "Statistik · Orvane" },
    { en: "Visitor statistics of the Orvane site: page views, visitors, referrers, campaigns, broken links, browsers and systems.",
      id: "Statistik pengunjung situs Orvane: tampilan halaman, pengunjung, perujuk, kampanye, tautan rusak, peramban, dan sistem." },
    { en: "Visitor statistics", id: "Statistik pengunjung" },
    { en: "Pages people viewed on this site, where they came from and what they could not find. Files, robots " +
        "and scripts are counted apart; the owner's own visits are left out.",
      id: "Halaman yang dilihat orang di situs ini, dari mana mereka datang, dan apa yang tidak mereka temukan. Berkas, " +
        "robot, dan skrip dihitung terpisah; kunjungan pemilik sendiri tidak dihitung." },
    { en: "Loading statistics…", id: "Memuat statistik…" },
    { en: "Download CSV", id: "Unduh CSV" },
    { en: "Period", id: "Periode" },
    { en: "7 days", id: "7 hari" },
    { en: "30 days", id: "30 hari" },
    { en: "12 months", id: "12 bulan" },
    { en: "All", id: "Semua" },
    { en: "Don't count this browser", id: "Jangan hitung peramban ini" },
    { en: "Totals", id: "Jumlah" },
    { en: "Page views", id: "Tampilan halaman" },
    { en: "since …", id: "sejak …" },
    { en: "Views today", id: "Tampilan hari ini" },
    { en: "… files · … missing", id: "… berkas · … hilang" },
    { en: "Visitors today", id: "Pengunjung hari ini" },
    { en: "… direct", id: "… langsung" },
    { en: "Automated", id: "Otomatis" },
    { en: "… crawlers · … tools · … without a user agent · … pages without files",
      id: "… perayap · … alat · … tanpa user agent · … halaman tanpa berkas" },
    { en: "Last 7 days", id: "7 hari terakhir" },
    { en: "Last 30 days", id: "30 hari terakhir" },
    { en: "Last 12 months", id: "12 bulan terakhir" },
    { en: "All time", id: "Sepanjang waktu" },
    { en: "Views", id: "Tampilan" },
    { en: "Visitors", id: "Pengunjung" },
    { en: "Page", id: "Halaman" },
    { en: "All pages", id: "Semua halaman" },
    { en: "Where its visitors came from", id: "Asal pengunjungnya" },
    { en: "Top pages", id: "Halaman teratas" },
    { en: "No page views in this period.", id: "Tidak ada tampilan halaman dalam periode ini." },
    { en: "Referrers", id: "Perujuk" },
    { en: "Campaigns", id: "Kampanye" },
    { en: "Sources", id: "Sumber" },
    { en: "Media", id: "Media" },
    { en: "Campaign names", id: "Nama kampanye" },
    { en: "Broken links", id: "Tautan rusak" },
    { en: "Missing pages that a page links to, here or on another site.",
      id: "Halaman hilang yang ditautkan oleh suatu halaman, di sini atau di situs lain." },
    { en: "Browsers and systems", id: "Peramban dan sistem" },
    { en: "Browsers", id: "Peramban" },
    { en: "Systems", id: "Sistem" },
    { en: "Other", id: "Lainnya" },
    { en: "{count} view", id: "{count} tampilan" },
    { en: "{count} views", id: "{count} tampilan" },
    { en: "{count} visitor", id: "{count} pengunjung" },
    { en: "{count} visitors", id: "{count} pengunjung" },
    { en: "{views} in this period ({period}).", id: "{views} dalam periode ini ({period})." },
    { en: "{views} in this period ({period}); the busiest was {date} with {busiest}.",
      id: "{views} dalam periode ini ({period}); yang tersibuk adalah {date} dengan {busiest}." },
    { en: "{views} in the last {days} days.", id: "{views} dalam {days} hari terakhir." },
    { en: "No views yet.", id: "Belum ada tampilan." },
    { en: "No referrers yet.", id: "Belum ada perujuk." },
    { en: "None in this period.", id: "Tidak ada dalam periode ini." },
    { en: "No broken links in this period.", id: "Tidak ada tautan rusak dalam periode ini." },
    { en: "Direct or unknown", id: "Langsung atau tidak diketahui" },
    { en: "linked from {page}", id: "ditautkan dari {page}" },
    { en: "linked from {site}", id: "ditautkan dari {site}" },
    { en: "since {time}", id: "sejak {time}" },
    { en: "no views yet", id: "belum ada tampilan" },
    { en: "{files} files · {missing} missing", id: "{files} berkas · {missing} hilang" },
    { en: "{direct} direct", id: "{direct} langsung" },
    { en: "{crawlers} crawlers · {tools} tools · {empty} without a user agent · {pages} pages without files",
      id: "{crawlers} perayap · {tools} alat · {empty} tanpa user agent · {pages} halaman tanpa berkas" },
    { en: "Updated {time}", id: "Diperbarui {time}" },
    { en: "statistics", id: "statistik" },
    { en: "This site keeps its visitor statistics for its owner.",
      id: "Situs ini menyimpan statistik pengunjungnya untuk pemiliknya." },
    { en: "The server could not give its statistics.", id: "Server tidak dapat memberikan statistiknya." },
    { en: "The server could not change the switch.", id: "Server tidak dapat mengubah sakelar." },
    { en: "This browser's views are no longer counted.", id: "Tampilan dari peramban ini tidak lagi dihitung." },
    { en: "This browser's views are counted again.", id: "Tampilan dari peramban ini dihitung lagi." },
  ];
  // The locale of each language, for numbers, dates and times.
  const kLocales = { en: "en-US", id: "id-ID" };
  // How long a page waits for the server's language before it shows as written.
  const kWait = 3000;

  let code = "en";
  let forms = null;  // English text -> the form in the page's language; null while English
  const missing = new Set();  // texts the table has no form for in the page's language

  function fill(text, values) {
    return text.replace(/\{(\w+)\}/g, (whole, name) => (values && name in values ? String(values[name]) : whole));
  }

  // The text in the page's language, with each {name} replaced by values[name].
  function t(text, values) {
    if (forms === null) return fill(text, values);
    const form = forms.get(text);
    if (form === undefined) {
      missing.add(text);
      return fill(text, values);
    }
    return fill(form, values);
  }

  // Whether a text of the markup is worth a row: it holds a letter.
  const kWords = /\p{L}/u;

  // Puts the page's own texts in the page's language: text nodes, the title, and the attributes
  // people read or hear. Elements marked translate="no" keep theirs.
  function translatePage() {
    const attributes = ["aria-label", "placeholder", "title", "alt"];
    const walker = document.createTreeWalker(document.documentElement, NodeFilter.SHOW_TEXT | NodeFilter.SHOW_ELEMENT, {
      acceptNode(node) {
        if (node.nodeType === Node.ELEMENT_NODE) {
          if (node.getAttribute("translate") === "no" || node.tagName === "SCRIPT" || node.tagName === "STYLE") {
            return NodeFilter.FILTER_REJECT;
          }
          return NodeFilter.FILTER_ACCEPT;
        }
        return NodeFilter.FILTER_ACCEPT;
      },
    });
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (node.nodeType === Node.ELEMENT_NODE) {
        for (const name of attributes) {
          const value = node.getAttribute(name);
          if (value && kWords.test(value)) node.setAttribute(name, t(value.replace(/\s+/g, " ").trim()));
        }
        if (node.tagName === "META" && node.getAttribute("name") === "description") {
          node.setAttribute("content", t(node.getAttribute("content").replace(/\s+/g, " ").trim()));
        }
        continue;
      }
      const text = node.nodeValue;
      const words = text.replace(/\s+/g, " ").trim();
      if (!kWords.test(words) || words === "Orvane") continue;
      const lead = text.match(/^\s*/)[0];
      const tail = text.match(/\s*$/)[0];
      node.nodeValue = (lead ? " " : "") + t(words) + (tail ? " " : "");
    }
  }

  // The language a code names here; English, the pages' own, for one the table does not have.
  function known(language) {
    return language in kLocales ? language : "en";
  }

  function use(language) {
    code = known(language);
    forms = code === "en" ? null : new Map(kTexts.map((row) => [row.en, row[code]]).filter(([, f]) => f));
  }

  // The server's language as the last page learnt it, so that the next pages show at once.
  const kKey = "orvane-language";
  let remembered = null;
  try {
    remembered = localStorage.getItem(kKey);
  } catch (err) {
    // Storage refused: every page asks the server first.
  }
  function remember(language) {
    try {
      localStorage.setItem(kKey, language);
    } catch (err) {
      // Next time the page asks again.
    }
  }

  const root = document.documentElement;
  const asked = fetch("api/language", { cache: "no-store" })
    .then((response) => response.json())
    .then((envelope) => envelope && envelope.data && envelope.data.language)
    .catch(() => undefined);
  const parsed = new Promise((resolve) => {
    if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", resolve, { once: true });
    else resolve();
  });
  async function show() {
    await parsed;
    if (forms !== null) translatePage();
    root.lang = code;
    root.removeAttribute("data-lang-pending");
    return code;
  }

  let ready;
  if (remembered !== null && remembered === known(remembered)) {
    // Shown in the remembered language at once; should the server speak another one now, the page
    // is loaded again in that one.
    use(remembered);
    if (code !== "en") root.setAttribute("data-lang-pending", "");
    ready = show();
    asked.then((language) => {
      if (language === undefined || known(language) === code) return;
      remember(known(language));
      location.reload();
    });
  } else {
    root.setAttribute("data-lang-pending", "");
    const waited = new Promise((resolve) => setTimeout(() => resolve(undefined), kWait));
    ready = Promise.race([asked, waited]).then((language) => {
      if (language !== undefined) remember(known(language));
      use(language);
      return show();
    });
  }

  return {
    // Resolves with the page's language code once its texts are in place.
    ready,
    t,
    get code() {
      return code;
    },
    get locale() {
      return kLocales[code];
    },
    // The texts asked for in another language than English that the table has no form for.
    missing() {
      return [...missing];
    },
    // Every language of the table and its form of every text, for the site's tests.
    table: kTexts,
  };
})();
