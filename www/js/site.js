// Helpers shared by every page: calling the JSON API and building DOM nodes from untrusted text.
"use strict";

window.Orvane = (function () {
  const { t } = window.OrvaneLang;

  // Calls an API endpoint and returns its envelope as {status, success, message, data}.
  // Throws an Error with a readable text when the server cannot be reached or answers without JSON.
  async function api(path, options) {
    let response;
    try {
      response = await fetch(path, Object.assign({ cache: "no-store" }, options));
    } catch (err) {
      throw new Error(t("The server could not be reached."));
    }
    const text = await response.text();
    let envelope;
    try {
      envelope = JSON.parse(text);
    } catch (err) {
      const detail = text.trim().split("\n")[0].slice(0, 120);
      throw new Error(detail ? t("The server answered {status}: {detail}.", { status: response.status, detail })
        : t("The server answered {status}.", { status: response.status }));
    }
    if (envelope === null || typeof envelope !== "object") {
      throw new Error(t("The server answered {status} with an unexpected body.", { status: response.status }));
    }
    return {
      status: response.status,
      retryAfter: response.headers.get("Retry-After"),
      success: envelope.success === true,
      message: typeof envelope.message === "string" ? envelope.message : "",
      data: envelope.data,
    };
  }

  // Makes an element; string children become text nodes, so nothing given here is parsed as HTML.
  function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    for (const [name, value] of Object.entries(attrs || {})) {
      if (value === undefined || value === null || value === false) continue;
      if (name === "class") node.className = value;
      else if (name === "text") node.textContent = value;
      else node.setAttribute(name, value === true ? "" : String(value));
    }
    for (const child of children) {
      if (child === undefined || child === null) continue;
      node.append(child instanceof Node ? child : document.createTextNode(String(child)));
    }
    return node;
  }

  // Shows a server's or the page's own text in a notice box; kind is "success", "error" or "".
  function notice(box, kind, ...content) {
    box.className = `notice${kind ? " " + kind : ""}`;
    box.replaceChildren(...content.map((c) => (c instanceof Node ? c : document.createTextNode(String(c)))));
  }

  // A stored time stamp (RFC 3339) in the reader's local form; the raw text when it does not parse.
  function formatTime(stamp) {
    const date = new Date(stamp);
    if (Number.isNaN(date.getTime())) return stamp || "";
    return date.toLocaleString(window.OrvaneLang.locale, { dateStyle: "medium", timeStyle: "short" });
  }

  // Makes an SVG element with the given attributes and, when given, text content.
  function svg(tag, attrs, text) {
    const node = document.createElementNS("http://www.w3.org/2000/svg", tag);
    for (const [name, value] of Object.entries(attrs)) node.setAttribute(name, String(value));
    if (text !== undefined) node.textContent = text;
    return node;
  }

  // A round upper bound for a chart's axis: 1, 2 or 5 times a power of ten.
  function niceCeiling(value) {
    if (value <= 0) return 1;
    const power = Math.pow(10, Math.floor(Math.log10(value)));
    for (const step of [1, 2, 5, 10]) if (value <= step * power) return step * power;
    return 10 * power;
  }

  // The owner's token, for what only the owner may read: kept in this tab's sessionStorage alone, so
  // it goes when the tab closes and no other tab or site sees it.
  const kTokenKey = "orvane-owner-token";
  const ownerToken = {
    get() {
      try {
        return sessionStorage.getItem(kTokenKey) || "";
      } catch (err) {
        return "";
      }
    },
    set(token) {
      try {
        sessionStorage.setItem(kTokenKey, token);
      } catch (err) {
        // Storage refused: the form asks again next time.
      }
    },
    forget() {
      try {
        sessionStorage.removeItem(kTokenKey);
      } catch (err) {
        // Nothing was kept.
      }
    },
  };

  // Whether this browser signed in with the session cookie: the cookie itself is out of the
  // scripts' reach, so the page remembers that it asked for one.
  const kSessionKey = "orvane-owner-session";
  const session = {
    get() {
      try {
        return localStorage.getItem(kSessionKey) === "1";
      } catch (err) {
        return false;
      }
    },
    set(on) {
      try {
        if (on) localStorage.setItem(kSessionKey, "1"); else localStorage.removeItem(kSessionKey);
      } catch (err) {
        // Nothing kept: the button to sign out shows no more, and the cookie ends in 30 days.
      }
    },
  };

  // Calls an endpoint that may be the owner's alone, with the owner's token when the tab keeps one.
  // options are fetch's (a method, say); the token goes with them.
  function ownerApi(path, options = {}) {
    return api(path, Object.assign({}, options, { headers: Object.assign({}, options.headers, ownerHeaders()) }));
  }

  // The headers that carry the owner's token, when the tab keeps one: for a download of the owner's.
  function ownerHeaders() {
    const token = ownerToken.get();
    return token ? { Authorization: `Bearer ${token}` } : {};
  }

  // Puts the token form in place of #owner-gate on a page that shows what may be the owner's alone
  // ("Show the <what>"; lead says whose it is), and wires it and the page's #owner-forget button.
  // reload() loads the page's data again; clear() empties what the page shows. The returned
  // admits(answer) tells whether the page may show an answer: on 401 it asks for the token (a kept
  // token that was refused is forgotten), on 429 it says how long to wait. With signIn, the form
  // also offers to sign this browser in for 30 days instead: the token is traded once for the
  // server's session cookie (which scripts cannot read) and kept nowhere, and "Sign out" ends it.
  function ownerGate({ what, lead, reload, clear, signIn }) {
    const input = el("input", {
      type: "password", id: "owner-token", name: "owner-token", autocomplete: "off", spellcheck: "false", required: true,
    });
    const status = el("div", { id: "owner-status", class: "notice", role: "alert" });
    const form = el("form", { id: "owner-form", class: "card owner-form", "aria-labelledby": "owner-title", hidden: true },
      el("h2", { id: "owner-title" }, t("For the site's owner")),
      el("p", { class: "muted" },
        t("{lead} Enter the owner token to see them; this tab keeps it until it is closed or you forget it.",
          { lead: t(lead) })),
      el("div", { class: "field" }, el("label", { for: "owner-token" }, t("Owner token")), input),
      signIn ? el("div", { class: "field check" },
        el("input", { type: "checkbox", id: "owner-remember", name: "owner-remember" }),
        el("label", { for: "owner-remember" }, t("Keep this browser signed in for 30 days"))) : null,
      status,
      el("div", { class: "actions" }, el("button", { type: "submit" }, t("Show the {what}", { what: t(what) }))));
    document.getElementById("owner-gate").replaceWith(form);
    const forget = document.getElementById("owner-forget");
    const signOut = el("button", { type: "button", class: "secondary", id: "owner-signout", hidden: true }, t("Sign out"));
    forget.before(signOut);

    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      const token = input.value.trim();
      if (!token) return;
      // What a header can carry, and all a token holds: a browser refuses to send anything else.
      if (!/^[\x21-\x7e]+$/.test(token)) {
        notice(status, "error", t("An owner token holds only letters, digits and ASCII signs, without blanks."));
        return;
      }
      const remember = document.getElementById("owner-remember");
      if (remember && remember.checked) {
        let answer;
        try {
          answer = await api("api/owner/session", {
            method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ token }),
          });
        } catch (err) {
          notice(status, "error", err.message);
          return;
        }
        if (!answer.success) {
          refused(answer, true);
          return;
        }
        session.set(true);
        input.value = "";
        remember.checked = false;
        reload();
        return;
      }
      ownerToken.set(token);
      input.value = "";
      reload();
    });
    signOut.addEventListener("click", async () => {
      try {
        await api("api/owner/session", { method: "DELETE" });
      } catch (err) {
        // The cookie may stay until it ends; the page forgets it all the same.
      }
      session.set(false);
      clear();
      reload();
    });
    forget.addEventListener("click", () => {
      ownerToken.forget();
      clear();
      reload();
    });

    // Shows why a token (kept, or just sent when sent is true) was not taken.
    function refused(answer, sent) {
      if (answer.status === 429) {
        const minutes = Math.max(1, Math.ceil(Number(answer.retryAfter || 60) / 60));
        notice(status, "error", minutes === 1
          ? t("{message} Too many wrong tokens were tried from here: wait about 1 minute.", { message: answer.message })
          : t("{message} Too many wrong tokens were tried from here: wait about {minutes} minutes.",
            { message: answer.message, minutes }));
      } else {
        notice(status, sent ? "error" : "", sent ? t("{message} The token was not accepted.", { message: answer.message }) : "");
      }
    }

    function admits(answer) {
      const kept = ownerToken.get() !== "";
      if (answer.status === 401 || answer.status === 429) {
        clear();
        if (answer.status === 401 && kept) ownerToken.forget();
        if (answer.status === 401) session.set(false);
        forget.hidden = ownerToken.get() === "";
        signOut.hidden = true;
        form.hidden = false;
        refused(answer, kept);
        return false;
      }
      form.hidden = true;
      notice(status, "");
      forget.hidden = !kept;
      signOut.hidden = kept || !session.get();
      return true;
    }
    return { admits };
  }

  return { api, ownerApi, ownerHeaders, ownerToken, ownerGate, el, notice, formatTime, svg, niceCeiling, t };
})();
