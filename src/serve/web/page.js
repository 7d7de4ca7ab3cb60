"use strict";
// The search page: a file is sent to /v1/similar as raw bytes (progress
// from the upload's events), a pasted fingerprint as JSON; the answer is
// drawn as a table and a histogram without reloading the page.
(function () {
  const $ = (id) => document.getElementById(id);
  const token = new URLSearchParams(location.hash.slice(1)).get("token");

  function headers(extra) {
    const all = Object.assign({}, extra);
    if (token) all.Authorization = "Bearer " + token;
    return all;
  }

  function setStatus(text, isError) {
    $("status").textContent = text;
    $("status").className = isError ? "error" : "";
  }

  function query() {
    // The match rule's test of chance goes with the threshold: a threshold
    // alone would let the score alone decide.
    return "?threshold=" + encodeURIComponent($("threshold").value) + "&significance=6&limit=" +
      encodeURIComponent($("limit").value);
  }

  function send(body, contentType, title) {
    const request = new XMLHttpRequest();
    request.open("POST", "/v1/similar" + query());
    const all = headers({"Content-Type": contentType});
    for (const name in all) request.setRequestHeader(name, all[name]);
    const progress = $("progress");
    const bar = $("bar");
    request.upload.onprogress = (event) => {
      if (!event.lengthComputable) return;
      progress.hidden = false;
      bar.value = (100 * event.loaded) / event.total;
      $("progress-text").textContent = Math.round(event.loaded / 1024) + " of " + Math.round(event.total / 1024) + " KiB";
    };
    request.upload.onload = () => { setStatus("Searching\u2026"); };
    request.onload = () => {
      progress.hidden = true;
      let answer;
      try { answer = JSON.parse(request.responseText); } catch (e) { answer = {error: "unreadable answer"}; }
      if (request.status !== 200) {
        setStatus("Error " + request.status + ": " + (answer.error || request.statusText), true);
        return;
      }
      show(answer, title);
    };
    request.onerror = () => { progress.hidden = true; setStatus("The server could not be reached.", true); };
    setStatus("Sending\u2026");
    request.send(body);
  }

  function colour(score) {
    const hue = Math.round((score / 100) * 130);
    return "hsl(" + hue + ", 60%, 40%)";
  }

  function drawHistogram(results) {
    const svg = $("histogram");
    while (svg.firstChild) svg.removeChild(svg.firstChild);
    const counts = new Array(10).fill(0);
    for (const r of results) counts[Math.min(9, Math.floor(r.score / 10))] += 1;
    const most = Math.max(1, ...counts);
    const ns = "http://www.w3.org/2000/svg";
    counts.forEach((count, i) => {
      const height = (count / most) * 90;
      const rect = document.createElementNS(ns, "rect");
      rect.setAttribute("class", "bar");
      rect.setAttribute("x", 12 + i * 78);
      rect.setAttribute("y", 108 - height);
      rect.setAttribute("width", 66);
      rect.setAttribute("height", height);
      svg.appendChild(rect);
      const label = document.createElementNS(ns, "text");
      label.setAttribute("x", 45 + i * 78);
      label.setAttribute("y", 124);
      label.setAttribute("text-anchor", "middle");
      label.textContent = i * 10 + "\u2013" + (i * 10 + 9 + (i === 9 ? 1 : 0));
      svg.appendChild(label);
      if (count > 0) {
        const n = document.createElementNS(ns, "text");
        n.setAttribute("x", 45 + i * 78);
        n.setAttribute("y", 104 - height);
        n.setAttribute("text-anchor", "middle");
        n.textContent = count;
        svg.appendChild(n);
      }
    });
  }

  function show(answer, title) {
    const results = answer.results || [];
    $("answer").hidden = false;
    $("answer-title").textContent = results.length + (results.length === 1 ? " similar item" : " similar items") +
      " for " + title + " (threshold " + answer.threshold + ")";
    $("query-fingerprint").textContent = "band " + answer.band + ", " + answer.length + " bytes" +
      (answer.note ? " \u2014 " + answer.note : "");
    const body = $("results").tBodies[0];
    body.textContent = "";
    results.forEach((r, i) => {
      const row = body.insertRow();
      row.insertCell().textContent = i + 1;
      row.cells[0].className = "num";
      const score = document.createElement("span");
      score.className = "score";
      score.style.background = colour(r.score);
      score.textContent = r.score;
      const scoreCell = row.insertCell();
      scoreCell.className = "num";
      scoreCell.appendChild(score);
      const path = row.insertCell();
      path.className = "path";
      path.textContent = r.path;
      const link = document.createElement("a");
      link.href = "/v1/items/" + r.id;
      link.textContent = "details";
      link.target = "_blank";
      row.insertCell().appendChild(link);
    });
    drawHistogram(results);
    setStatus(results.length ? "" : "Nothing scores at least the threshold.");
  }

  function sendFile(file) {
    if (!file) return;
    send(file, "application/octet-stream", file.name);
  }

  $("file").addEventListener("change", (event) => sendFile(event.target.files[0]));
  const drop = $("drop");
  drop.addEventListener("dragover", (event) => { event.preventDefault(); drop.classList.add("over"); });
  drop.addEventListener("dragleave", () => drop.classList.remove("over"));
  drop.addEventListener("drop", (event) => {
    event.preventDefault();
    drop.classList.remove("over");
    sendFile(event.dataTransfer.files[0]);
  });
  $("paste").addEventListener("submit", (event) => {
    event.preventDefault();
    const text = $("fingerprint").value.trim();
    if (!text) return;
    send(JSON.stringify({fingerprint: text}), "application/json", "the pasted fingerprint");
  });

  fetch("/v1/stats", {headers: headers({})})
    .then((r) => r.json())
    .then((s) => {
      if (s.records === undefined) throw new Error(s.error || "no stats");
      $("collection").textContent = s.records + " records in " + s.stores.join(", ") +
        (s.added ? " (" + s.added + " added)" : "");
    })
    .catch((e) => { $("collection").textContent = "Collection unavailable: " + e.message; });
})();
