// The Messages page. Without the owner's token on the server it lists every stored message, newest
// first. With it, it is the owner's inbox: folders with their counts, unread messages in bold, a
// message opened whole, reply, read and unread, archive, spam and not spam, delete with a few
// seconds to undo, search and export. Every text from a message is shown as plain text.
"use strict";

window.OrvaneLang.ready.then(function () {
  const { ownerApi, ownerHeaders, ownerGate, el, notice, formatTime, t } = window.Orvane;
  const list = document.getElementById("message-list");
  const count = document.getElementById("messages-count");
  const error = document.getElementById("messages-error");
  const refresh = document.getElementById("messages-refresh");
  const inbox = document.getElementById("inbox");
  const tabs = document.getElementById("inbox-folders");
  const search = document.getElementById("inbox-search");
  const query = document.getElementById("inbox-q");
  const more = document.getElementById("inbox-more");
  const undoBox = document.getElementById("inbox-undo");

  const kFolders = [
    { name: "inbox", label: "Inbox" },
    { name: "archive", label: "Archive" },
    { name: "spam", label: "Spam" },
  ];
  const kPage = 50;
  const kUndoSeconds = 5;
  const kPreview = 200;
  let folder = "inbox";
  let next = null;
  let pendingDelete = null;  // {id, item, timer}

  // A request of the owner's that changes something: with the token when this tab keeps one, else
  // with the session cookie (which needs the page's own origin, as a browser's fetch sends it).
  function change(method, path, body) {
    const options = { method, headers: {} };
    if (body !== undefined) {
      options.headers["Content-Type"] = "application/json";
      options.body = JSON.stringify(body);
    }
    return ownerApi(path, options);
  }

  function subjectOf(message) {
    return message.subject && message.subject.trim() ? message.subject : t("(no subject)");
  }

  // The plain list of the server without the owner's token.
  function renderPlain(message) {
    return el("li", { "data-id": message.id },
      el("article", { "aria-labelledby": `message-${message.id}` },
        el("h2", { id: `message-${message.id}` }, el("span", { class: "message-id" }, `#${message.id}`), subjectOf(message)),
        el("p", { class: "meta" },
          `${t("From {name} <{email}>", { name: message.name, email: message.email })} · `,
          el("time", { datetime: message.created_at }, formatTime(message.created_at))),
        el("p", { class: "body" }, message.message)));
  }

  function replyLink(message) {
    const subject = `Re: ${message.subject || ""}`.trim();
    return `mailto:${encodeURIComponent(message.email)}?subject=${encodeURIComponent(subject)}`;
  }

  function button(label, onClick, attrs) {
    const b = el("button", Object.assign({ type: "button", class: "secondary small" }, attrs || {}), label);
    b.addEventListener("click", onClick);
    return b;
  }

  // One message of the inbox, with its actions.
  function renderOwned(message, opened = false) {
    const item = el("li", { "data-id": message.id, class: message.read ? "read" : "unread" });
    const long = message.message.length > kPreview;
    const preview = long ? `${message.message.slice(0, kPreview)}…` : message.message;
    const body = el("p", { class: "body" }, opened ? message.message : preview);
    const actions = el("div", { class: "message-actions", role: "group", "aria-label": t("Actions for message #{id}", { id: message.id }) });
    const open = button(opened ? t("Close") : t("Open"), () => {
      const opening = open.getAttribute("aria-expanded") !== "true";
      open.setAttribute("aria-expanded", String(opening));
      open.textContent = opening ? t("Close") : t("Open");
      body.textContent = opening ? message.message : preview;
      if (opening && !message.read) setRead(message, item, true, true);
    }, { "aria-expanded": String(opened), "data-action": "open" });
    const reply = el("a", { class: "button secondary small", href: replyLink(message), "data-action": "reply" }, t("Reply"));
    const readToggle = button(message.read ? t("Mark unread") : t("Mark read"),
      () => setRead(message, item, !message.read), { "data-action": "read" });
    actions.append(open, reply, readToggle);
    if (message.folder === "inbox") actions.append(button(t("Archive"), () => move(message, item, "archive"), { "data-action": "archive" }));
    if (message.folder === "archive") actions.append(button(t("Move to inbox"), () => move(message, item, "inbox"), { "data-action": "unarchive" }));
    if (message.folder === "spam") {
      actions.append(button(t("Not spam"), () => move(message, item, "inbox"), { "data-action": "not-spam" }));
    } else {
      actions.append(button(t("Spam"), () => move(message, item, "spam"), { "data-action": "spam" }));
    }
    actions.append(button(t("Delete"), () => remove(message, item), { "data-action": "delete", class: "secondary small danger" }));
    item.append(el("article", { "aria-labelledby": `message-${message.id}` },
      el("h2", { id: `message-${message.id}` }, el("span", { class: "message-id" }, `#${message.id}`), subjectOf(message),
        message.read ? null : el("span", { class: "unread-mark" }, t("unread"))),
      el("p", { class: "meta" },
        `${t("From {name} <{email}>", { name: message.name, email: message.email })} · `,
        el("time", { datetime: message.created_at }, formatTime(message.created_at)),
        message.folder === "spam" && message.spam_reason ? el("span", { class: "spam-reason" }, ` · ${t("caught: {reason}", { reason: message.spam_reason })}`) : null),
      body, actions));
    return item;
  }

  async function setRead(message, item, read, opened = false) {
    const answer = await change("PATCH", `api/messages/${message.id}`, { read });
    if (!answer.success) return notice(error, "error", answer.message);
    Object.assign(message, answer.data);
    item.replaceWith(renderOwned(message, opened));
    await loadCounts();
  }

  async function move(message, item, to) {
    const answer = await change("PATCH", `api/messages/${message.id}`, { folder: to });
    if (!answer.success) return notice(error, "error", answer.message);
    item.remove();
    notice(error, "success", t("Message #{id} moved to {folder}.", { id: message.id, folder: t(labelOf(to)) }));
    await loadCounts();
  }

  function labelOf(name) {
    return kFolders.find((f) => f.name === name).label;
  }

  // A delete waits a few seconds, so that it can be undone; leaving the page sends it at once.
  function remove(message, item) {
    flushDelete();
    item.hidden = true;
    const undo = button(t("Undo"), () => {
      clearTimeout(pendingDelete.timer);
      pendingDelete = null;
      item.hidden = false;
      notice(undoBox, "");
    }, { "data-action": "undo" });
    notice(undoBox, "", t("Message #{id} deleted.", { id: message.id }), " ", undo);
    pendingDelete = { id: message.id, item, timer: setTimeout(flushDelete, kUndoSeconds * 1000) };
  }

  async function flushDelete() {
    if (!pendingDelete) return;
    const { id, item, timer } = pendingDelete;
    pendingDelete = null;
    clearTimeout(timer);
    notice(undoBox, "");
    const answer = await change("DELETE", `api/messages/${id}`);
    if (!answer.success && answer.status !== 404) {
      item.hidden = false;
      return notice(error, "error", answer.message);
    }
    item.remove();
    await loadCounts();
  }

  function showCounts(counts, unread) {
    for (const f of kFolders) {
      const tab = tabs.querySelector(`[data-folder="${f.name}"]`);
      tab.querySelector(".count").textContent = String(counts[f.name]);
      tab.classList.toggle("has-unread", unread[f.name] > 0);
      tab.setAttribute("aria-label", t("{folder}: {count} messages, {unread} unread",
        { folder: t(f.label), count: counts[f.name], unread: unread[f.name] }));
    }
    const n = counts[folder];
    count.textContent = n === 0 ? t("No messages here.") : t(n === 1 ? "{count} message" : "{count} messages", { count: n });
  }

  async function loadCounts() {
    const answer = await ownerApi("api/messages?folder=inbox&limit=1");
    if (answer.success && answer.data && answer.data.counts) showCounts(answer.data.counts, answer.data.unread);
  }

  function pagePath(before) {
    let path = `api/messages?folder=${folder}&limit=${kPage}`;
    if (query.value.trim()) path += `&q=${encodeURIComponent(query.value.trim())}`;
    if (before) path += `&before=${before}`;
    return path;
  }

  function clear() {
    list.replaceChildren();
    count.textContent = "";
    inbox.hidden = true;
    more.hidden = true;
  }

  const gate = ownerGate({
    what: "messages", lead: "Messages are private letters to the site's owner.", reload: () => load(), clear, signIn: true,
  });

  async function load(before) {
    refresh.disabled = true;
    list.setAttribute("aria-busy", "true");
    notice(error, "");
    try {
      await flushDelete();
      // With the owner's token set on the server, only its holder sees the list; a server without
      // it answers the whole list whatever the query.
      const answer = await ownerApi(pagePath(before));
      if (!gate.admits(answer)) return;
      if (!answer.success) throw new Error(answer.message || t("The server could not list the messages."));
      if (Array.isArray(answer.data)) {
        inbox.hidden = true;
        list.replaceChildren(...answer.data.map(renderPlain));
        const n = answer.data.length;
        count.textContent = n === 0 ? t("No messages yet. Be the first to write one.")
          : t(n === 1 ? "{count} message" : "{count} messages", { count: n });
        return;
      }
      if (!answer.data || !Array.isArray(answer.data.messages)) throw new Error(t("The server could not list the messages."));
      inbox.hidden = false;
      const items = answer.data.messages.map((m) => renderOwned(m));
      if (before) list.append(...items); else list.replaceChildren(...items);
      next = answer.data.next;
      more.hidden = next === null;
      showCounts(answer.data.counts, answer.data.unread);
    } catch (err) {
      count.textContent = "";
      notice(error, "error", err.message);
    } finally {
      refresh.disabled = false;
      list.removeAttribute("aria-busy");
    }
  }

  for (const f of kFolders) {
    const tab = el("button", { type: "button", class: "folder-tab", "data-folder": f.name, "aria-pressed": String(f.name === folder) },
      t(f.label), " ", el("span", { class: "count" }, "0"));
    tab.addEventListener("click", () => {
      folder = f.name;
      for (const other of tabs.querySelectorAll(".folder-tab")) other.setAttribute("aria-pressed", String(other === tab));
      load();
    });
    tabs.append(tab);
  }
  search.addEventListener("submit", (event) => {
    event.preventDefault();
    load();
  });
  more.addEventListener("click", () => load(next));
  for (const format of ["csv", "json"]) {
    document.getElementById(`inbox-export-${format}`).addEventListener("click", async () => {
      const answer = await ownerFile(`api/messages/export?format=${format}&folder=${folder}`);
      if (!answer) return;
      const link = el("a", { href: URL.createObjectURL(answer), download: `messages-${folder}.${format}` });
      document.body.append(link);
      link.click();
      link.remove();
    });
  }

  // A download of the owner's, with the token when this tab keeps one.
  async function ownerFile(path) {
    const response = await fetch(path, { cache: "no-store", headers: ownerHeaders() });
    if (!response.ok) {
      notice(error, "error", t("The server answered {status}.", { status: response.status }));
      return null;
    }
    return response.blob();
  }

  window.addEventListener("pagehide", () => {
    if (!pendingDelete) return;
    fetch(`api/messages/${pendingDelete.id}`, { method: "DELETE", keepalive: true, headers: ownerHeaders() });
    pendingDelete = null;
  });
  refresh.addEventListener("click", () => load());
  load();
});
