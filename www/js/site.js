// Helpers shared by every page: calling the JSON API and building DOM nodes from untrusted text.
"use strict";

window.Orvane = (function () {
  // Calls an API endpoint and returns its envelope as {status, success, message, data}.
  // Throws an Error with a readable text when the server cannot be reached or answers without JSON.
  async function api(path, options) {
    let response;
    try {
      response = await fetch(path, Object.assign({ cache: "no-store" }, options));
    } catch (err) {
      throw new Error("The server could not be reached.");
    }
    const text = await response.text();
    let envelope;
    try {
      envelope = JSON.parse(text);
    } catch (err) {
      const detail = text.trim().split("\n")[0].slice(0, 120);
      throw new Error(`The server answered ${response.status}${detail ? ": " + detail : ""}.`);
    }
    if (envelope === null || typeof envelope !== "object") {
      throw new Error(`The server answered ${response.status} with an unexpected body.`);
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
    return date.toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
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

  return { api, el, notice, formatTime, svg, niceCeiling };
})();
