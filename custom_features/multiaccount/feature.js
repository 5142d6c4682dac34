// 멀티 계정: while this feature is on, the account profiles are on. Its panel shows the
// profiles the server knows; the profiles themselves are kept by the server's /api/ma/ routes.
(function () {
  if (!window.mossdeck || !window.mossdeck.addPanel) return;
  window.mossdeck.addPanel({
    id: "multiaccount",
    title: "멀티 계정",
    icon: "👥",
    render: function (el) {
      el.textContent = "계정 프로필을 불러오는 중…";
      fetch("/api/ma/accounts", { headers: { Accept: "application/json" } })
        .then(function (r) {
          return r.ok ? r.json() : null;
        })
        .then(function (list) {
          if (!list || !Array.isArray(list.accounts)) {
            el.textContent = "계정 프로필이 켜져 있습니다. 이 버전의 서버에는 아직 프로필 목록이 없습니다.";
            return;
          }
          el.innerHTML = "";
          var ul = document.createElement("ul");
          list.accounts.forEach(function (a) {
            var li = document.createElement("li");
            li.textContent = (a && (a.alias || a.id)) || "";
            ul.appendChild(li);
          });
          el.appendChild(ul);
          // The accounts themselves are managed in the page's own Accounts panel.
          var link = document.createElement("a");
          link.href = "#/accounts";
          link.textContent = "계정 관리 열기";
          el.appendChild(link);
        })
        .catch(function () {
          el.textContent = "서버에 연결할 수 없습니다";
        });
    },
  });
})();
